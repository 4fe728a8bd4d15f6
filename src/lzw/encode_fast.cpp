// The compressor's core.
//
// The dictionary is a direct table: column c holds, for every code, the
// next state after byte c. A state is 2 × code, the code's byte offset in a
// column. A cell holds the child's state when string + c is an entry and
// the root state 2c otherwise, so the step from one byte to the next is a
// single load whether the string goes on or ends, and a step ended a string
// exactly when the loaded state is a root's (below 512; an entry's state is
// at least 516).
// Each step records its byte and the state it started from in one 32-bit
// store (two narrower stores cost 15 % more), advancing the record only
// when the string ended, and writes the cell back: the new entry on an
// ending, the same value otherwise. The segment's codes are packed when it
// ends, which also puts the touched cells back to the roots.
// After a segment of short strings, the next one runs a step with a branch.
#include "lzw/encode_fast.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t ROOTS = 256;
// Each column is offset by a few cache lines more than 4096 cells, so that
// one code's cells in different columns do not share an L1 set.
constexpr size_t COLUMN_SKEW = 160;
constexpr size_t COLUMN_BYTES = (MAX_CODES + COLUMN_SKEW) * sizeof(uint16_t);
constexpr size_t TABLE_BYTES = ROOTS * COLUMN_BYTES;
constexpr size_t TABLE_ALLOCATION = (TABLE_BYTES + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
constexpr size_t NO_STATE = SIZE_MAX;  // state before the first byte of a segment
constexpr size_t FIRST_ENTRY_STATE = 2 * FIRST_FREE_CODE;
// Every root's state is below this and every entry's above.
constexpr size_t ROOT_LIMIT = 2 * ROOTS;
// With fewer codes left than this, the segment ends in the branchy step,
// which needs no bound on its bytes.
constexpr size_t BRANCHY_TAIL = 32;

// The table as one object, so that the assembly load can name what it reads.
struct CellTable {
  uint8_t bytes[TABLE_BYTES];
};

}  // namespace

struct FastEncoder {
  CellTable* table;
  uint8_t* columns[ROOTS];  // column c starts at columns[c]
  size_t state;             // of the current string, NO_STATE when there is none
  size_t codes;             // data codes of the segment so far
  size_t segment_bytes;     // bytes the segment has taken so far
  bool branchy;             // the previous segment made short strings
  ChainLoad load;
  bool finished;                       // the stream is complete and the table clean
  // For each code of the segment, its state and the byte that ended its
  // string, in one word: one store a byte.
  uint32_t step[SEGMENT_CODES];
};

namespace {

inline uint32_t make_record(size_t state, size_t c) { return static_cast<uint32_t>(state | c << 16); }
inline size_t record_state(uint32_t record) { return record & 0xFFFF; }
inline size_t record_byte(uint32_t record) { return record >> 16; }

inline size_t load_cell(const uint8_t* cell) {
  uint16_t value;
  std::memcpy(&value, cell, sizeof value);
  return value;
}

inline void store_cell(uint8_t* cell, size_t value) {
  const auto narrow = static_cast<uint16_t>(value);
  std::memcpy(cell, &narrow, sizeof narrow);
}

inline void store_le64(uint8_t* p, uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(p, &word, sizeof word);
}

// One step of the branch-free loop on the cell of `state` in `column`:
// loads the next state, writes back `entry` if that ended the string (the
// next state is a root's) or else the same value, adds the ending to
// *codes, and returns the next state. In C++,
// g++ 12 puts an address add and a zero-extension between one state and
// the next, and at times a branch; the x86-64 form is the bare base + index
// load (which zero-extends into the whole register), a conditional move and
// an add of the carry.
template <ChainLoad Load>
inline size_t step_cell(CellTable* table, uint8_t* column, size_t state, size_t entry, size_t* codes) {
#if QTDPACK_CHAIN_ASM && defined(__x86_64__)
  if constexpr (Load == ChainLoad::x86_64) {
    size_t next;
    __asm__(
        "movzwl (%[column],%[state]), %k[next]\n\t"
        "cmp %[limit], %[next]\n\t"
        "cmovae %[next], %[value]\n\t"
        "adc $0, %[codes]\n\t"
        "movw %w[value], (%[column],%[state])"
        : [next] "=&r"(next), [value] "+r"(entry), [codes] "+r"(*codes), "+m"(*table)
        : [column] "r"(column), [state] "r"(state), [limit] "i"(ROOT_LIMIT)
        : "cc");
    return next;
  }
#endif
  (void)table;
  const size_t next = load_cell(column + state);
  const bool ended = next < ROOT_LIMIT;
  store_cell(column + state, ended ? entry : next);
  *codes += ended;
  return next;
}

// One byte, no branch: n bytes with n at most the codes left in the segment
// can never fill the table, so the loop needs no test for it.
template <ChainLoad Load>
void run_branch_free(FastEncoder* encoder, const uint8_t* p, size_t n) {
  CellTable* const table = encoder->table;
  uint8_t* const* const columns = encoder->columns;
  uint32_t* const record = encoder->step;
  size_t state = encoder->state;
  size_t codes = encoder->codes;
  const auto step = [&](size_t c) __attribute__((always_inline)) {
    record[codes] = make_record(state, c);
    state = step_cell<Load>(table, columns[c], state, 2 * codes + FIRST_ENTRY_STATE, &codes);
  };
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    step(p[i]);
    step(p[i + 1]);
    step(p[i + 2]);
    step(p[i + 3]);
  }
  for (; i < n; ++i) step(p[i]);
  encoder->state = state;
  encoder->codes = codes;
}

// One byte, one branch on whether the string ended: faster where almost
// every byte ends a string (incompressible input), as the next state is
// then the byte's root, known without waiting for the load. Runs until the
// input ends or the table is full; returns where it stopped.
const uint8_t* run_branchy(FastEncoder* encoder, const uint8_t* p, const uint8_t* end) {
  size_t state = encoder->state;
  size_t codes = encoder->codes;
  while (p != end) {
    const size_t c = *p++;
    uint8_t* const column = encoder->columns[c];
    const size_t next = load_cell(column + state);
    if (next >= ROOT_LIMIT) {
      state = next;
      continue;
    }
    encoder->step[codes] = make_record(state, c);
    store_cell(column + state, 2 * codes + FIRST_ENTRY_STATE);
    state = 2 * c;
    if (++codes == SEGMENT_CODES) break;
  }
  encoder->state = state;
  encoder->codes = codes;
  return p;
}

template <ChainLoad Load>
void run_segment(FastEncoder* encoder, const uint8_t** p, const uint8_t* end) {
  const size_t left = SEGMENT_CODES - encoder->codes;
  if (encoder->branchy || left < BRANCHY_TAIL) {
    *p = run_branchy(encoder, *p, end);
    return;
  }
  const size_t n = std::min(static_cast<size_t>(end - *p), left);
  run_branch_free<Load>(encoder, *p, n);
  *p += n;
}

// The code of record j, its cell put back to the root.
inline uint64_t take_code(FastEncoder* encoder, size_t j) {
  const size_t c = record_byte(encoder->step[j]);
  const size_t state = record_state(encoder->step[j]);
  store_cell(encoder->columns[c] + state, 2 * c);
  return state >> 1;
}

// Where pack_segment has got to: the next byte to write, the bits not yet
// written out whole (the low `bits` of `pending`), and the next record.
struct Packer {
  uint8_t* out;
  uint64_t pending;
  unsigned bits;
  size_t j;
};

// Writes `pending` and moves on past its whole bytes; the bytes after the
// last bit are written as zero.
inline void flush(Packer* packer) {
  store_le64(packer->out, packer->pending);
  packer->out += packer->bits >> 3;
  packer->pending >>= packer->bits & ~7u;
  packer->bits &= 7;
}

// The records up to `end`, all of width W: four codes to a word write.
template <int W>
void pack_run(FastEncoder* encoder, Packer* packer, size_t end) {
  static_assert(4 * W + 7 <= 64, "four codes and the bits pending fit a word");
  size_t j = packer->j;
  for (; j + 4 <= end; j += 4) {
    const uint64_t group = take_code(encoder, j) | take_code(encoder, j + 1) << W |
                           take_code(encoder, j + 2) << 2 * W | take_code(encoder, j + 3) << 3 * W;
    packer->pending |= group << packer->bits;
    packer->bits += 4 * W;
    flush(packer);
  }
  for (; j < end; ++j) {
    packer->pending |= take_code(encoder, j) << packer->bits;
    packer->bits += W;
    flush(packer);
  }
  packer->j = j;
}

// The first `count` records in runs of one width each, from width W on.
template <int W>
void pack_runs(FastEncoder* encoder, Packer* packer, size_t count) {
  pack_run<W>(encoder, packer, std::min(count, static_cast<size_t>(last_code_of_width(W))));
  if constexpr (W < WIDEST_ENTRY_WIDTH) pack_runs<W + 1>(encoder, packer, count);
}

// Trace level 2: `code` and its string. Entry FIRST_FREE_CODE + j is the
// string of record j's code followed by record j's byte: the string is
// put together from its end.
void report_string(const FastEncoder* encoder, size_t code, bool last, LzwTrace trace) {
  uint8_t bytes[MAX_CODES];
  size_t start = MAX_CODES;
  const size_t traced = code;
  for (; code >= FIRST_FREE_CODE; code = record_state(encoder->step[code - FIRST_FREE_CODE]) >> 1)
    bytes[--start] = static_cast<uint8_t>(record_byte(encoder->step[code - FIRST_FREE_CODE]));
  bytes[--start] = static_cast<uint8_t>(code);
  lzw_report(trace, {LZW_TRACE_ENCODED, static_cast<int>(traced), 0, bytes + start, MAX_CODES - start, last});
}

void report_bits(int code, int width, LzwTrace trace) {
  lzw_report(trace, {LZW_TRACE_BITS, code, width, nullptr, 0, false});
}

// Trace levels 2 and 3 of the segment's codes: each code's string and the
// code, or each code's bits.
void trace_segment(const FastEncoder* encoder, LzwTrace trace) {
  for (size_t j = 0; j < encoder->codes; ++j) {
    const size_t code = record_state(encoder->step[j]) >> 1;
    if (trace.level == 3) {
      report_bits(static_cast<int>(code), segment_code_width(static_cast<int>(j) + 1), trace);
    } else {
      report_string(encoder, code, false, trace);
    }
  }
}

// Writes one code with the stream's width; level 3 traces its bits.
void emit_code(CodeStream* stream, size_t code, LzwTrace trace) {
  write_code(stream, static_cast<int>(code));
  const int width = stream->code_width;
  if (trace.level == 3) report_bits(static_cast<int>(code), width, trace);
}

// Packs the segment's codes after the stream's last bit. It ends with a
// word write, so that the 7 bytes after the last bit's byte are zero (the
// stream's growth does not clear its new room): room for the table-full
// step or the end of the stream.
void pack_segment(FastEncoder* encoder, CodeStream* stream, LzwTrace trace) {
  const uint64_t from = stream->bit_position;
  uint8_t* const at = stream->buffer + (from >> 3);
  Packer packer = {at, *at, static_cast<unsigned>(from & 7), 0};
  pack_runs<MIN_CODE_WIDTH>(encoder, &packer, encoder->codes);
  flush(&packer);
  stream->bit_position = static_cast<uint64_t>(packer.out - stream->buffer) * 8 + packer.bits;
  if (trace.level >= 2) trace_segment(encoder, trace);
  encoder->codes = 0;
}

// The table is full: the segment's codes, the byte that ended the last
// string as a literal and CLEAR_CODE, both with the full table's width.
// The next segment starts with the next byte.
bool end_segment(FastEncoder* encoder, CodeStream* stream, LzwTrace trace) {
  if (!reserve_stream(stream, SEGMENT_CODES + 2)) return false;
  pack_segment(encoder, stream, trace);
  stream->code_width = segment_code_width(SEGMENT_CODES + 1);
  emit_code(stream, encoder->state >> 1, trace);
  emit_code(stream, CLEAR_CODE, trace);
  if (trace.level != 0) lzw_report(trace, {LZW_TRACE_RESET, CLEAR_CODE, 0, nullptr, 0, false});
  // Under 1.5 bytes a code: the next segment is likely as short.
  encoder->branchy = 2 * encoder->segment_bytes < 3 * SEGMENT_CODES;
  encoder->segment_bytes = 0;
  encoder->state = NO_STATE;
  return true;
}

// Tables with every cell at its root, kept for the process's next
// encoders: making a table costs more than coding a short input. One for
// each of a few encoders at work at once (a batch on several threads).
constexpr size_t SPARE_TABLES = 16;
std::atomic<CellTable*> spare_tables[SPARE_TABLES];
// The thread that put each spare table there, by the address of its
// thread_mark. Only a hint: a stale one makes a thread take another's table.
std::atomic<const char*> spare_users[SPARE_TABLES];
thread_local char thread_mark;

// Takes a spare table, one this thread left where there is one: its cells
// are still in this core's caches, where another thread's were last
// written on another core (taking any table made a batch on 15 threads
// spend twice the CPU time of one thread).
CellTable* take_spare_table() {
  for (size_t i = 0; i < SPARE_TABLES; ++i) {
    CellTable* table = spare_tables[i].load();
    if (table != nullptr && spare_users[i].load() == &thread_mark &&
        spare_tables[i].compare_exchange_strong(table, nullptr))
      return table;
  }
  for (std::atomic<CellTable*>& spare : spare_tables)
    if (CellTable* table = spare.exchange(nullptr)) return table;
  return nullptr;
}

// Keeps a clean table for later, or frees it when every place is taken.
void keep_spare_table(CellTable* table) {
  for (size_t i = 0; i < SPARE_TABLES; ++i) {
    CellTable* empty = nullptr;
    if (spare_tables[i].compare_exchange_strong(empty, table)) {
      spare_users[i].store(&thread_mark);
      return;
    }
  }
  std::free(table);
}

}  // namespace

size_t lzw_release_spare_tables() {
  size_t released = 0;
  for (std::atomic<CellTable*>& spare : spare_tables) {
    if (CellTable* table = spare.exchange(nullptr)) {
      std::free(table);
      released += TABLE_ALLOCATION;
    }
  }
  return released;
}

namespace {

CellTable* new_table() {
  void* memory = std::aligned_alloc(HUGE_PAGE_BYTES, TABLE_ALLOCATION);
  if (memory == nullptr) return nullptr;
  lzw_advise_huge_pages(memory, TABLE_ALLOCATION);
  auto* table = new (memory) CellTable;
  for (size_t c = 0; c < ROOTS; ++c) {
    uint8_t* const column = table->bytes + c * COLUMN_BYTES;
    for (size_t code = 0; code < MAX_CODES; ++code) store_cell(column + 2 * code, 2 * c);
  }
  return table;
}

}  // namespace

bool chain_load_built(ChainLoad load) {
#if QTDPACK_CHAIN_ASM && defined(__x86_64__)
  return load == ChainLoad::portable || load == ChainLoad::x86_64;
#else
  return load == ChainLoad::portable;
#endif
}

FastEncoder* fast_encoder_create() {
  auto* encoder = static_cast<FastEncoder*>(std::calloc(1, sizeof(FastEncoder)));
  if (encoder == nullptr) return nullptr;
  encoder->table = take_spare_table();
  if (encoder->table == nullptr) encoder->table = new_table();
  if (encoder->table == nullptr) {
    std::free(encoder);
    return nullptr;
  }
  for (size_t c = 0; c < ROOTS; ++c) encoder->columns[c] = encoder->table->bytes + c * COLUMN_BYTES;
  encoder->state = NO_STATE;
  encoder->load = chain_load_built(ChainLoad::x86_64) ? ChainLoad::x86_64 : ChainLoad::portable;
  return encoder;
}

void fast_encoder_destroy(FastEncoder* encoder) {
  if (encoder == nullptr) return;
  // A finished stream has put every cell back: the table can serve again.
  if (encoder->finished) {
    keep_spare_table(encoder->table);
  } else {
    std::free(encoder->table);
  }
  std::free(encoder);
}

void fast_encoder_use(FastEncoder* encoder, ChainLoad load) {
  if (chain_load_built(load)) encoder->load = load;
}

int fast_find_child(const FastEncoder* encoder, int parent, int c) {
  const size_t next = load_cell(encoder->columns[c] + 2 * static_cast<size_t>(parent));
  return next < ROOT_LIMIT ? -1 : static_cast<int>(next >> 1);
}

bool fast_encoder_update(FastEncoder* encoder, CodeStream* stream, LzwTrace trace, const uint8_t* data,
                         size_t size) {
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  while (p != end) {
    const uint8_t* const from = p;
    if (encoder->state == NO_STATE) {
      encoder->state = 2 * static_cast<size_t>(*p++);
    } else if (encoder->load == ChainLoad::x86_64) {
      run_segment<ChainLoad::x86_64>(encoder, &p, end);
    } else {
      run_segment<ChainLoad::portable>(encoder, &p, end);
    }
    encoder->segment_bytes += static_cast<size_t>(p - from);
    if (encoder->codes == SEGMENT_CODES && !end_segment(encoder, stream, trace)) return false;
  }
  return true;
}

bool fast_encoder_finish(FastEncoder* encoder, CodeStream* stream, LzwTrace trace) {
  if (!reserve_stream(stream, encoder->codes + 2)) return false;
  // The last string's code and END_CODE have the width of the next data
  // code; with no string (empty input, or a table-full step just before
  // the end) END_CODE is the segment's first code.
  stream->code_width = segment_code_width(encoder->codes + 1);
  const bool has_string = encoder->state != NO_STATE;
  pack_segment(encoder, stream, trace);
  if (has_string) {
    const size_t code = encoder->state >> 1;
    emit_code(stream, code, trace);
    if (trace.level == 2) report_string(encoder, code, true, trace);
  }
  emit_code(stream, END_CODE, trace);
  encoder->state = NO_STATE;
  encoder->finished = true;
  return true;
}
