// Modules: dlopen, looking first beside the file that holds this code (the
// shared library, or the program it is linked into), as the library expects
// of its companion, then along the loader's usual search.
#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace tvx::plat {
namespace {

// The directory of the object this function is in; empty when unknown.
std::string OwnDirectory() {
  Dl_info info{};
  link_map* map = nullptr;
  if (!dladdr1(reinterpret_cast<void*>(&OwnDirectory), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ||
      !map)
    return {};
  std::string path;
  if (map->l_name && map->l_name[0] != '\0') {
    path = map->l_name;
  } else {
    // The main program's entry has no name (dladdr would give argv[0]).
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    path.assign(buffer, static_cast<size_t>(n));
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

Module* ModuleLoad(const char* fileName) {
  if (FaultHit(Fault::kModuleLoad)) return nullptr;
  if (!fileName || !*fileName) return nullptr;
  constexpr int kMode = RTLD_NOW | RTLD_LOCAL;
  if (!std::strchr(fileName, '/')) {
    try {
      std::string beside = OwnDirectory();
      if (!beside.empty()) {
        if (beside.back() != '/') beside += '/';
        beside += fileName;
        if (void* h = dlopen(beside.c_str(), kMode)) return static_cast<Module*>(h);
      }
    } catch (...) {
      // Out of memory for a path: the loader's own search still applies.
    }
  }
  return static_cast<Module*>(dlopen(fileName, kMode));
}

void* ModuleSymbol(Module* m, const char* name) {
  if (!m || !name) return nullptr;
  return dlsym(m, name);
}

void ModuleFree(Module* m) {
  if (m) dlclose(m);
}

}  // namespace tvx::plat
