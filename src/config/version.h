// The build's version text and target names.
#pragma once

#ifndef TB_VERSION_TEXT
#define TB_VERSION_TEXT "1.3.31"
#endif

namespace tb {
inline constexpr const char* Version = TB_VERSION_TEXT;
inline constexpr int kListenPort = 47778;
inline constexpr const char* kTargetOS = "linux";
inline constexpr const char* kTargetArch = "amd64";
}  // namespace tb
