#include "data/plg_base.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "data/app_config.h"
#include "data/plg_ex_redis.h"
#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/no_destructor.h"
#include "foundation/registries.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"
#include "foundation/time_value.h"
#include "foundation/value_convert.h"

namespace gnss {
namespace {

std::string FactoryVarText(std::string_view name) {
  auto [found, value] = InvokeFactoryVarFunc(name);
  return found ? GetStrValue(value, "") : std::string();
}

// Taken at package start.
const std::string& StartRoot() {
  static NoDestructor<const std::string> root(GetExecuteFileDirectory());
  return *root;
}
const std::string& StartName() {
  static NoDestructor<const std::string> name(PathBase(ExecutablePath()));
  return *name;
}

// The process-wide instance numbers of the kinds that draw one; the first is 1.
std::atomic<uint32_t> g_plug_dna{0};

Result<std::any> CreateFileLoader(std::span<const AnyValue> args) {
  auto plg = std::make_shared<PlgBase>();
  if (!args.empty() && args[0].IsText()) plg->PlugId = args[0].AsText();
  plg->PlugDNA = g_plug_dna.fetch_add(1) + 1;
  return Ok(std::any(std::move(plg)));
}

// The kinds that this system never makes keep their names taken.
CreateFunc NotBuilt(std::string name) {
  return
      [name](std::span<const AnyValue>) -> Result<std::any> { return Fail<std::any>(Sprintf("插件[%s]未实现", name)); };
}

bool RegisterPlugins() {
  StartRoot();
  StartName();
  // A refused name keeps the kind registered first and is reported on
  // standard error by the registry itself.
  (void)RegisterCreate("plg.fileloader", CreateFileLoader);
  (void)RegisterCreate("yredis.ex", [](std::span<const AnyValue> args) -> Result<std::any> {
    auto [plg, err] = CreatePlgExRedisFunc(args);
    return Result<std::any>{std::any(std::move(plg)), err};
  });
  // The same list as the full plug-in library, whose three repeated names
  // are refused with their "is registed" line on standard error.
  for (const char* name : {"net.wsclt.ex", "net.wsclt.test", "net.http.filesvr", "net.http.fileupload",
                           "net.http.plgctrl", "net.wsclt.ex", "net.wsclt.test", "net.http.filesvr", "net.http.cmd.clt",
                           "net.http.cache.clt", "net.http.clt.notify", "net.tcpsvr"}) {
    (void)RegisterCreate(name, NotBuilt(name));
  }
  RegisterFactoryVarFunc("startup.cmd-addr",
                         [](const AnyValue&, std::span<const AnyValue>) { return AnyValue(std::string()); });
  return true;
}

// Package start of the plug-in layer.
[[maybe_unused]] const bool kPluginsRegistered = RegisterPlugins();

}  // namespace

Error PlgBase::Close() {
  Release();
  return Error();
}

void PlgBase::Release() {
  ReleaseFlag.store(1);
}

std::string PlgBase::String() const {
  return Sprintf("%s", PlugId);
}

const std::string& BuildTimeText() {
  static NoDestructor<const std::string> text([] {
    // __DATE__ is "Mmm dd yyyy" (day blank-padded), __TIME__ "hh:mm:ss".
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;
    int month = static_cast<int>((std::strstr(kMonths, std::string(date, 3).c_str()) - kMonths) / 3) + 1;
    int day = std::atoi(date + 4);
    int year = std::atoi(date + 7);
    return Sprintf("%04d-%02d-%02d_%s", year, month, day, __TIME__);
  }());
  return *text;
}

std::string ReplacePlaceholderForFileName(std::string_view text) {
  std::string s = ReplaceAll(text, "$appuuid$", AppUUID());
  s = ReplaceAll(s, "$approot$", StartRoot());
  s = ReplaceAll(s, "$appname$", StartName());
  s = ReplaceAll(s, "$configfile$", FactoryVarText("startup.config-file"));
  s = ReplaceAll(s, "$cmd-addr$", FactoryVarText("startup.cmd-addr"));
  s = ReplaceAll(s, "$buildtime$", BuildTimeText());
  return ParseTimeFmt(s, Time::Now());
}

}  // namespace gnss
