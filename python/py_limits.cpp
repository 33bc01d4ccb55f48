// Module-level functions and exception types of the Kespy module: the
// memory budget and the errors of hostile or changing files.
#include "bindings.hpp"
#include "buffers/frame_lru.hpp"
#include "container/memory_budget.hpp"
#include "container/file_source.hpp"

namespace kes {

void bind_limits(py::module_& m) {
    m.def("set_memory_limit", &set_memory_limit, py::arg("nbytes"),
          "Sets how many bytes of decoded frames and decoding buffers the process may hold, across "
          "files and threads; returns the previous limit. Decoding that would pass it raises "
          "MemoryLimitError (a MemoryError) before allocating.");
    m.def("get_memory_limit", &memory_limit,
          "The memory limit in bytes (by default half of the physical memory).");
    m.def("set_read_cache_limit", &set_read_cache_limit, py::arg("nbytes"),
          "Sets how many bytes of frames read with KesLayer.read_frame each layer keeps for the "
          "next reads (the least recently used go first; counted against the memory limit); "
          "returns the previous bound. 0 keeps none.");
    m.def("get_read_cache_limit", &read_cache_limit,
          "The bound of each layer's cache of frames read on demand, in bytes (by default 256 MiB).");
    // Subclasses of the built-in errors a caller would catch anyway.
    py::register_exception<MemoryLimitExceeded>(m, "MemoryLimitError", PyExc_MemoryError);
    py::register_exception<FileChangedError>(m, "FileChangedError", PyExc_OSError);
}

}  // namespace kes
