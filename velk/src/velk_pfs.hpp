// The arbitrator's instrumentation callback, installed once at start-up.
// Thread safety: install before any instrumented object is built.
#ifndef VELK_PFS_HPP
#define VELK_PFS_HPP

namespace velk {

void install_pfs();

} // namespace velk

#endif // VELK_PFS_HPP
