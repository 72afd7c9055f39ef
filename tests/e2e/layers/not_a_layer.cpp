// A library that loads like a drive layer but is not one: it exports GetASPI32SupportInfo only when built with
// KX_EXPORT_SUPPORT_INFO, and SendASPI32Command never. The program must say which file lacks what.
#include <cstdint>

#ifdef KX_EXPORT_SUPPORT_INFO
// One adapter, status SS_COMP: were the program to go on with half a layer, it would call the missing half.
extern "C" __attribute__((visibility("default"))) std::uint32_t GetASPI32SupportInfo() { return 0x0101; }
#endif

extern "C" __attribute__((visibility("default"))) int KxNotADriveLayer() { return 1; }
