#!/bin/sh
# Runs one test case of a GoogleTest program of the Windows build under wine.
#   wine_case.sh <wine runner> <program.exe> <Suite.Name>
# The case's output goes to a file, not to CTest's pipe: wine's background programs, which inherit
# it, then cannot hold the pipe open or cut the output short. What the case itself did is read
# from GoogleTest's output. A case that failed or crashed fails at once; only a run that wine
# itself spoiled (the program never started, or ended well without its summary, or did not end
# within the time) is tried again, at most twice, and each new try is printed, with the reason,
# in the test's output. A case the Windows build leaves out (a POSIX-only test) is skipped.
runner=$1
program=$2
name=$3
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
try=1
while :; do
  timeout 30 "$runner" "$program" --gtest_filter="$name" --gtest_color=no >"$out" 2>&1
  status=$?
  cat "$out"
  if grep -q '^\[==========\] 1 test from 1 test suite ran\.' "$out"; then
    grep -q '^\[  FAILED  \]' "$out" && exit 1
    [ "$status" -eq 0 ] || { echo "wine_case.sh: exit status $status after the case passed"; exit 1; }
    exit 0
  fi
  if grep -q '^\[==========\] 0 tests from 0 test suites ran\.' "$out"; then
    echo "wine_case.sh: not in the Windows build: the program has no test case $name"
    exit 0
  fi
  if [ "$status" -eq 124 ]; then
    why="no end within 30 s"
  elif ! grep -q '^\[==========\] Running ' "$out"; then
    why="exit status $status before the program started"
  elif [ "$status" -eq 0 ]; then
    why="exit status 0 without GoogleTest's summary"
  else
    # The case ended the program (a crash, an abort): the case's own fault.
    echo "wine_case.sh: the program ended with exit status $status before the case finished"
    exit 1
  fi
  if [ "$try" -ge 3 ]; then
    echo "wine_case.sh: wine failed $try times ($why)"
    exit 1
  fi
  try=$((try + 1))
  echo "wine_case.sh: wine failed ($why): try $try of 3"
done
