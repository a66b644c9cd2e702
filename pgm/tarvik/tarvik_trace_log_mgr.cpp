// Trace-log records. The packet record is declared with the element, which keeps a list of them,
// but it belongs to the trace log: its broken preconditions are reported from here.
#include "tarvik_element.h"
#include "tarvik_util.h"

TARVIK_MEM_CATEGORY

// ---------------------------------------------------------------------------------------------
// TARVIK_TRACE_LOG_PACKET

TARVIK_TRACE_LOG_PACKET::TARVIK_TRACE_LOG_PACKET(TARVIK_TRACE_LOG_PACKET_TYPE type, u32 payload_size)
    : m_type(type) {
    TARVIK_ASSERT(type < TARVIK_TRACE_LOG_PACKET_TYPE_LAST);
    const u32 size = payload_size;
    TARVIK_ASSERT((size > 0 && type != TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE) ||
                  (size == 0 && type == TARVIK_TRACE_LOG_PACKET_TYPE_TERMINATE));
    // The record size is a u32 too: the header must still fit above the payload.
    TARVIK_ASSERT(payload_size <= 0xFFFFFFFFu - HEADER_SIZE);
    m_size = payload_size + HEADER_SIZE;
    m_data.reset(tarvik_alloc_zeroed(m_size));
    TARVIK_ASSERT(m_data);
    u8* data = m_data.get();
    data[0] = u8(type);
    for (int i = 0; i < 4; ++i) data[1 + i] = u8(payload_size >> (8 * i));
}
