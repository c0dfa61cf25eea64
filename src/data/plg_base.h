// The plug-in layer: PlgBase, the part every plug-in kind embeds (an id, an
// instance number, a release flag), and ReplacePlaceholderForFileName, the
// expansion of the application placeholders in configuration texts. At
// package start the layer registers its named constructors. Release and the
// read-only members may be used from any thread; the other fields belong to
// whoever makes the plug-in.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace gnss {

class PlgBase {
 public:
  virtual ~PlgBase() = default;

  // Release; never fails.
  virtual Error Close();
  // Sets ReleaseFlag to 1.
  void Release();
  // PlugId.
  virtual std::string String() const;

  std::any RealPlg;      // the concrete plug-in, for kinds that set it
  std::string PlugId;    // the plug-in's id
  uint32_t PlugDNA = 0;  // instance number of the kinds that draw one
  std::atomic<int> ReleaseFlag{0};
  // Attached input, status-output and output parts; no kind here has them.
  std::any InputEx;
  std::any StatusOutputEx;
  std::any OutputEx;
};

// Replaces, in this order, "$appuuid$", "$approot$" (the executable's
// folder), "$appname$" (the file name the program was started by),
// "$configfile$" and "$cmd-addr$" (the factory variables "startup.config-file"
// and "startup.cmd-addr", empty when not registered) and "$buildtime$"
// (yyyy-mm-dd_hh:mm:ss of the build), then the time placeholders of
// ParseTimeFmt with the current local time.
std::string ReplacePlaceholderForFileName(std::string_view text);

// The build time in the form of "$buildtime$".
const std::string& BuildTimeText();

}  // namespace gnss
