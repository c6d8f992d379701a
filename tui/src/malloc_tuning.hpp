// How the program sets up glibc's allocator at start-up, before any thread
// exists. The benchmarks of resident memory call it too, so that they measure
// what the program does.
#pragma once

namespace quillterm {

// A fixed threshold for blocks the allocator maps on their own (the default
// value, 128 KiB). glibc otherwise raises the threshold, and with it the size
// of free memory it keeps at the top of each heap, to the largest block freed
// so far: after a day's order list of megabytes has come and gone, the
// stream threads' heaps would keep tens of megabytes of free pages for good.
// Fixed, every large list is mapped on its own and handed back when freed,
// and freed heap tops go back to the system above 128 KiB.
void tune_malloc();

}  // namespace quillterm
