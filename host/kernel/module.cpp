// SPDX-License-Identifier: MIT
// Loading the filter module: dlopen, its module-load export called once, the four entry points resolved.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel_internal.h"

#ifndef ILBM_INSTALL_LIBDIR
#define ILBM_INSTALL_LIBDIR "lib"
#endif
#ifndef ILBM_MODULE_FILE
#define ILBM_MODULE_FILE "libilbmfilter.so"
#endif
#define ILBM_FAMILY_MODULE_FILE "libilbmfamily.so"

namespace {

// The folder of the shared library that holds this function, with a trailing slash; empty when the
// loader cannot tell.
std::string kernelLibraryFolder() {
    Dl_info where{};
    if (::dladdr(reinterpret_cast<const void *>(&ilbmModuleDefaultPath), &where) == 0 || !where.dli_fname)
        return {};
    const std::string file(where.dli_fname);
    const size_t slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// The path into the caller's buffer, terminated; StatusOutOfRange when it does not fit.
int32_t copyPath(const std::string &path, char *buffer, size_t capacity) {
    if (!buffer || path.size() + 1 > capacity)
        return StatusOutOfRange;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return StatusOk;
}

} // namespace

extern "C" {

int32_t kernelModuleLoad(const void *address) {
    // The kernel only needs to know that the module is alive; the address identifies it.
    return address ? StatusOk : StatusBadFormat;
}

int32_t ilbmModuleDefaultPath(char *buffer, size_t capacity) {
    std::string path;
    const std::string beside = kernelLibraryFolder();
    if (const char *env = std::getenv("ILBM_MODULE"); env && *env) {
        path = env;
    } else if (!beside.empty() && ::access((beside + ILBM_MODULE_FILE).c_str(), R_OK) == 0) {
        // Installed together, the kernel library and the module lie in one folder, wherever the program is.
        path = beside + ILBM_MODULE_FILE;
    } else {
        char exe[4096];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return StatusOpenReadFailed;
        exe[n] = '\0';
        std::string dir(exe);
        dir = dir.substr(0, dir.find_last_of('/'));
        // The build tree and most installs keep it in ../lib; others in the install's library folder.
        path = dir + "/../lib/" ILBM_MODULE_FILE;
        std::string installed = dir + "/../" ILBM_INSTALL_LIBDIR "/" ILBM_MODULE_FILE;
        if (::access(path.c_str(), R_OK) != 0 && ::access(installed.c_str(), R_OK) == 0)
            path = installed;
    }
    return copyPath(path, buffer, capacity);
}

int32_t ilbmFamilyModuleDefaultPath(char *buffer, size_t capacity) {
    std::string path;
    if (const char *env = std::getenv("ILBM_FAMILY_MODULE"); env && *env) {
        path = env;
    } else {
        char ilbm[4096];
        if (const int32_t status = ilbmModuleDefaultPath(ilbm, sizeof ilbm); status != StatusOk)
            return status;
        path = ilbm;
        const size_t slash = path.find_last_of('/');
        path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
               ILBM_FAMILY_MODULE_FILE;
    }
    return copyPath(path, buffer, capacity);
}

int32_t ilbmModuleOpen(const char *path, IlbmModule *module) {
    if (!module)
        return StatusOpenReadFailed;
    std::memset(module, 0, sizeof *module);
    char fallback[4096];
    if (!path) {
        if (ilbmModuleDefaultPath(fallback, sizeof fallback) != StatusOk)
            return StatusOpenReadFailed;
        path = fallback;
    }
    void *library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return StatusOpenReadFailed;
    // The module-load export carries the version node "0" in the library's dynamic symbols.
    auto load = reinterpret_cast<ModuleLoadFn>(::dlvsym(library, "_VOTH_Load", "0"));
    IlbmModule m{};
    m.library = library;
    m.info = reinterpret_cast<FltInfoFn>(::dlsym(library, "fltInfo"));
    m.load = reinterpret_cast<FltLoadFn>(::dlsym(library, "fltLoad"));
    m.save = reinterpret_cast<FltSaveFn>(::dlsym(library, "fltSave"));
    m.deletePage = reinterpret_cast<FltDeletePageFn>(::dlsym(library, "fltDeletePage"));
    if (!load || !m.info || !m.load || !m.save || !m.deletePage) {
        ::dlclose(library);
        return StatusOpenReadFailed;
    }
    int32_t status = load();
    if (status != StatusOk) {
        ::dlclose(library);
        return status;
    }
    *module = m;
    return StatusOk;
}

void ilbmModuleClose(IlbmModule *module) {
    if (module && module->library)
        ::dlclose(module->library);
    if (module)
        std::memset(module, 0, sizeof *module);
}

} // extern "C"
