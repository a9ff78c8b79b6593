// SPDX-License-Identifier: MIT
// The filter modules, each loaded once per process.
#include "module.h"

#include <cstdio>

#include "report.h"

namespace cli {

namespace {

using DefaultPath = int32_t (*)(char *, size_t);

// A module loaded from its default path on first use; the failure is reported once, with its path.
class Loaded {
  public:
    Loaded(DefaultPath defaultPath, const char *fallback) {
        char path[4096] = {};
        if (defaultPath(path, sizeof path) != StatusOk)
            std::snprintf(path, sizeof path, "%s", fallback);
        const int32_t status = ilbmModuleOpen(path, &module_);
        ok_ = status == StatusOk;
        if (!ok_)
            reportStatus(path, status, "the filter module could not be loaded");
    }
    ~Loaded() {
        if (ok_)
            ilbmModuleClose(&module_);
    }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    const IlbmModule *get() const { return ok_ ? &module_ : nullptr; }

  private:
    IlbmModule module_{};
    bool ok_ = false;
};

} // namespace

const IlbmModule *filterModule() {
    static Loaded loaded(ilbmModuleDefaultPath, "libilbmfilter.so");
    return loaded.get();
}

const IlbmModule *familyModule() {
    static Loaded loaded(ilbmFamilyModuleDefaultPath, "libilbmfamily.so");
    return loaded.get();
}

} // namespace cli
