// The filter module, loaded once per process.
#include "module.h"

#include "report.h"

namespace cli {

const IlbmModule *filterModule() {
    struct Loaded {
        IlbmModule module{};
        bool ok = false;
        Loaded() {
            int32_t status = ilbmModuleOpen(nullptr, &module);
            ok = status == StatusOk;
            if (!ok) {
                char path[4096] = "libilbmfilter.so";
                ilbmModuleDefaultPath(path, sizeof path);
                reportStatus(path, status, "the filter module could not be loaded");
            }
        }
        ~Loaded() {
            if (ok)
                ilbmModuleClose(&module);
        }
    };
    static Loaded loaded;
    return loaded.ok ? &loaded.module : nullptr;
}

} // namespace cli
