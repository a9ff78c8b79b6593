// SPDX-License-Identifier: MIT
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

using Blocks = std::unordered_map<void *, Block>;

// The ledger is split by block address, so that threads allocating at once rarely share a lock. A
// lock is held only to link or unlink an entry made or dropped outside it.
struct Ledger {
    std::mutex mutex;
    Blocks blocks;
};

constexpr unsigned LedgerShardBits = 6;
constexpr size_t LedgerShards = size_t(1) << LedgerShardBits;

Ledger &shard(size_t i) {
    static Ledger shards[LedgerShards];
    return shards[i];
}

// The shard comes from all of the address's bits: each thread's malloc arena starts on a 64 MB
// boundary, so the low bits of blocks that threads allocate in the same order agree.
Ledger &ledger(const void *block) {
    uint64_t mixed = uint64_t(reinterpret_cast<uintptr_t>(block)) * 0x9E3779B97F4A7C15ull;
    return shard(size_t(mixed >> (64 - LedgerShardBits)));
}

template <typename Visit> void eachShard(Visit visit) {
    for (size_t i = 0; i < LedgerShards; ++i)
        visit(shard(i));
}

std::string narrow(const IlbmChar16 *text);

// Source file names by the address of the caller's text, converted once each; a thread remembers the
// last one it asked for, as a module names the same file for many blocks in a row.
const std::string *internedName(const IlbmChar16 *text) {
    thread_local const IlbmChar16 *lastText = nullptr;
    thread_local const std::string *lastName = nullptr;
    if (lastName && text == lastText)
        return lastName;
    static std::mutex mutex;
    static std::unordered_map<const IlbmChar16 *, std::string> names;
    std::lock_guard<std::mutex> lock(mutex);
    auto name = names.find(text);
    if (name == names.end())
        name = names.emplace(text, narrow(text)).first;
    lastText = text;
    lastName = &name->second;
    return lastName;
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
    bool halted = false; // a halt was met: no file call succeeds any more
};

thread_local FaultPlan plan;

} // namespace

namespace kernel {

Fault nextCall(KernelFaultKind kind) {
    uint32_t n = ++plan.calls[kind];
    const bool fileCall = kind == KernelFaultOpen || kind == KernelFaultRead || kind == KernelFaultWrite ||
                          kind == KernelFaultSeek;
    if (plan.halted && fileCall)
        return Fault::Fail;
    if (plan.armed[kind] != 0 && n == plan.armed[kind]) {
        plan.armed[kind] = 0;
        plan.halted = plan.mode[kind] == KernelFaultHalt;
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
    // The entry is made in this thread's own map and moved into the shard.
    thread_local Blocks made;
    Blocks::node_type entry =
        made.extract(made.emplace(block, Block{size_t(bytes), internedName(sourceFile), line}).first);
    Ledger &l = ledger(block);
    std::lock_guard<std::mutex> lock(l.mutex);
    l.blocks.insert(std::move(entry));
    return block;
}

void kernelFree(void *block, int32_t line, const IlbmChar16 *sourceFile) {
    if (!block)
        return;
    Ledger &l = ledger(block);
    Blocks::node_type entry; // dropped after the lock is let go
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        entry = l.blocks.extract(block);
    }
    if (entry.empty()) {
        std::fprintf(stderr, "kernelFree: %p is not a live block (%s:%d)\n", block,
                     narrow(sourceFile).c_str(), int(line));
        std::abort();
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
