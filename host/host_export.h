// Visibility of the stand-in host services: the host's libraries export their services,
// everything else stays inside the library.
#pragma once
#if defined(_WIN32)
#  if defined(HOST_BUILDING)
#    define HOST_API __declspec(dllexport)
#  else
#    define HOST_API __declspec(dllimport)
#  endif
#else
#  define HOST_API __attribute__((visibility("default")))
#endif
