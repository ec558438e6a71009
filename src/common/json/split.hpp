// Reading a long reply on several threads at once.
//
// A listing page is mostly one long array of records ("tables": [...]) whose
// elements do not depend on each other. `from_slice_parallel` reads such a
// body in three steps:
//
//   1. a quick scan (`scan_list`) finds the array of a top-level
//      message_list field and where each of its elements starts and ends;
//   2. the record is read from the body with that array left empty (the
//      bytes before `[` and from `]` on), which checks everything around it;
//   3. the list is given its length, and runs of elements are read straight
//      into their places by `parallel` (the caller's threads), each run with
//      a Reader positioned at its first element at the depth the element has
//      in the body.
//
// Anything the scan or a reader does not take as expected (any failure at
// all) makes the whole body be read again front to back with `from_slice`,
// so the result, and the error with its position, are exactly those of the
// sequential reader. Small bodies are read sequentially.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"

namespace common::json {

// Runs job(i) for every i in [0, n), in any order and possibly on several
// threads at once; returns once every job has run. Jobs do not throw.
using ParallelFor = std::function<void(std::size_t n, const std::function<void(std::size_t)>& job)>;

// Bodies shorter than this are always read sequentially.
inline constexpr std::size_t kParallelMinBytes = 256 * 1024;

// Where the long list of a record body lies.
struct ListLayout {
    std::size_t field = 0;  // the message_list field (index into RecordDesc::fields)
    std::size_t open = 0;   // offset of the array's `[`
    std::size_t close = 0;  // offset of its `]`
    // Per element: where it starts (just after the `[` or `,` before it;
    // whitespace may come first) and the offset of the separator after it
    // (the `,` or, for the last one, the closing `]`).
    std::vector<std::size_t> starts;
    std::vector<std::size_t> ends;
};

// Scans a body that is one JSON object for the array of a message_list field
// whose list can be sized in advance (FieldOps::resize) and which holds at
// least two elements. Nothing when the body is shaped otherwise (not an
// object, an escaped key, a list key given twice, unbalanced or crossed
// brackets, ...): such a body is left to the sequential reader. The scan
// looks at structure only (an empty element, say, is left for the reader of
// its run to find); the readers check everything else.
std::optional<ListLayout> scan_list(std::string_view body, const RecordDesc& desc);

// Steps 2 and 3 above, apart, so that the list can be read while the
// caller does something else (fetch the next page, say):
//
//   SplitRead split;
//   if (split.start(body, desc, &record)) {     // step 2; the list is sized
//       ... split.read_run(i) for every i < split.runs(), on any threads ...
//       if (!split.ok()) ... read `body` again with from_slice ...
//   }
//
// The body and the record must stay where they are until every run is read.
class SplitRead {
public:
    // Scans the body and reads the record around its long list; false when
    // the body is to be read front to back instead (it is small, shaped
    // otherwise, or reading it failed; `record` is then partly filled).
    bool start(std::string_view body, const RecordDesc& desc, void* record);
    // How many elements the list holds, and in how many runs they are read.
    std::size_t count() const { return layout_.starts.size(); }
    std::size_t runs() const { return runs_.empty() ? 0 : runs_.size() - 1; }
    // Reads one run of elements into place. Safe to call for different runs
    // at once; each run once. A run does nothing once another has failed.
    void read_run(std::size_t run);
    // After every run: true when all were read; otherwise the record is
    // partly filled and the body must be read again with `from_slice`.
    bool ok() const { return !failed_.load(std::memory_order_acquire); }

private:
    std::string_view body_;
    const RecordDesc* desc_ = nullptr;
    ListLayout layout_;
    char* first_ = nullptr;     // the list's first element
    std::size_t stride_ = 0;    // bytes from one element to the next
    std::vector<std::size_t> runs_;  // the first element of each run, then the count
    std::atomic<bool> failed_{false};
};

// Steps 2 and 3 above into `record` (default built), the runs read by
// `parallel`. False on any failure (`record` is then partly filled and must
// be discarded).
bool read_split(std::string_view body, const RecordDesc& desc, void* record, const ParallelFor& parallel);

// The whole-body entry of `from_slice`, reading a long list in parallel when
// the body allows it. Same result and errors as `from_slice`.
template <class T>
Result<T> from_slice_parallel(std::string_view body, const RecordDesc& desc, const ParallelFor& parallel) {
    if (body.size() >= kParallelMinBytes && parallel) {
        T out{};
        if (read_split(body, desc, &out, parallel)) return Result<T>(std::move(out));
    }
    return from_slice<T>(body, desc);
}

}  // namespace common::json
