// Kernel memory services with a ledger of live blocks, and the per-thread fault plan used by tests.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel_internal.h"

namespace {

struct Block {
    size_t size;
    const std::string *file; // interned: the ledger outlives the module that named it
    int32_t line;
};

// The ledger is split by block address, so that threads allocating at once rarely share a lock.
struct Ledger {
    std::mutex mutex;
    std::unordered_map<void *, Block> blocks;
    // Source file names by the address of the caller's text, converted once each.
    std::unordered_map<const IlbmChar16 *, std::string> names;
};

constexpr size_t LedgerShards = 32;

Ledger &ledger(const void *block) {
    static Ledger shards[LedgerShards];
    return shards[(reinterpret_cast<uintptr_t>(block) >> 4) % LedgerShards];
}

template <typename Visit> void eachShard(Visit visit) {
    for (size_t i = 0; i < LedgerShards; ++i)
        visit(ledger(reinterpret_cast<const void *>(uintptr_t(i) << 4)));
}

std::string narrow(const IlbmChar16 *text) {
    std::string s;
    if (!text)
        return "?";
    for (; *text; ++text)
        s.push_back(*text < 0x80 ? char(*text) : '?');
    return s;
}

struct FaultPlan {
    uint32_t calls[KernelFaultKinds] = {};
    uint32_t armed[KernelFaultKinds] = {};
    KernelFaultMode mode[KernelFaultKinds] = {};
};

thread_local FaultPlan plan;

} // namespace

namespace kernel {

Fault nextCall(KernelFaultKind kind) {
    uint32_t n = ++plan.calls[kind];
    if (plan.armed[kind] != 0 && n == plan.armed[kind]) {
        plan.armed[kind] = 0;
        return plan.mode[kind] == KernelFaultShort ? Fault::Short : Fault::Fail;
    }
    return Fault::None;
}

} // namespace kernel

extern "C" {

void *kernelAlloc(uint32_t count, uint32_t size, int32_t line, const IlbmChar16 *sourceFile) {
    if (kernel::nextCall(KernelFaultAlloc) != kernel::Fault::None)
        return nullptr;
    uint64_t bytes = uint64_t(count) * uint64_t(size);
    if (bytes > std::numeric_limits<size_t>::max() / 2)
        return nullptr;
    // A block of 0 bytes is still a distinct, valid block.
    void *block = std::malloc(bytes ? size_t(bytes) : 1);
    if (!block)
        return nullptr;
    Ledger &l = ledger(block);
    std::lock_guard<std::mutex> lock(l.mutex);
    auto name = l.names.find(sourceFile);
    if (name == l.names.end())
        name = l.names.emplace(sourceFile, narrow(sourceFile)).first;
    l.blocks.emplace(block, Block{size_t(bytes), &name->second, line});
    return block;
}

void kernelFree(void *block, int32_t line, const IlbmChar16 *sourceFile) {
    if (!block)
        return;
    Ledger &l = ledger(block);
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        auto it = l.blocks.find(block);
        if (it == l.blocks.end()) {
            std::fprintf(stderr, "kernelFree: %p is not a live block (%s:%d)\n", block,
                         narrow(sourceFile).c_str(), int(line));
            std::abort();
        }
        l.blocks.erase(it);
    }
    std::free(block);
}

size_t kernelLiveBlocks(void) {
    size_t live = 0;
    eachShard([&live](Ledger &l) {
        std::lock_guard<std::mutex> lock(l.mutex);
        live += l.blocks.size();
    });
    return live;
}

size_t kernelLedgerReport(char *buffer, size_t capacity) {
    std::string text;
    eachShard([&text](Ledger &l) {
        std::lock_guard<std::mutex> lock(l.mutex);
        for (const auto &[block, b] : l.blocks)
            text += std::to_string(b.size) + " bytes from " + *b.file + ":" + std::to_string(b.line) + "\n";
    });
    if (buffer && capacity) {
        size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}

void kernelFaultInject(KernelFaultKind kind, uint32_t nth, KernelFaultMode mode) {
    if (kind < 0 || kind >= KernelFaultKinds)
        return;
    // Counting restarts so that nth is relative to this call.
    plan.calls[kind] = 0;
    plan.armed[kind] = nth;
    plan.mode[kind] = mode;
}

void kernelFaultReset(void) {
    plan = FaultPlan{};
}

uint32_t kernelFaultCalls(KernelFaultKind kind) {
    if (kind < 0 || kind >= KernelFaultKinds)
        return 0;
    return plan.calls[kind];
}

} // extern "C"
