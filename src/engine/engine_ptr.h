// engine_ptr.h: std::unique_ptr for the engine's objects, each handing its
// object to the engine function that releases it.
#pragma once

#include <memory>

#include "cuckoo.h"
#include "lsh.h"
#include "trace_reader.h"
#include "vorn.h"

// A slot table (tableRelease).
struct TableDeleter {
    void operator()(HashTable* table) const noexcept { tableRelease(table); }
};
using TablePtr = std::unique_ptr<HashTable, TableDeleter>;

// A kick-out engine with its tables (cuckooDestroy).
struct CuckooDeleter {
    void operator()(CuckooHash* cuckoo_hash) const noexcept { cuckooDestroy(cuckoo_hash); }
};
using CuckooPtr = std::unique_ptr<CuckooHash, CuckooDeleter>;

// An index of the programs (vornDestroy).
struct VornDeleter {
    void operator()(CuckooHash* vorn) const noexcept { vornDestroy(vorn); }
};
using VornPtr = std::unique_ptr<CuckooHash, VornDeleter>;

// A query's answer (freeNNResult).
struct NNDeleter {
    void operator()(NNResult* result) const noexcept { freeNNResult(result); }
};
using NNPtr = std::unique_ptr<NNResult, NNDeleter>;

// A parameter set (freeLshParam; global_lsh_param is left as it is).
struct ParamDeleter {
    void operator()(LshParam* param) const noexcept { freeLshParam(param); }
};
using ParamPtr = std::unique_ptr<LshParam, ParamDeleter>;

// A hashing scratch (lshScratchRelease).
struct ScratchDeleter {
    void operator()(LshScratch* scratch) const noexcept { lshScratchRelease(scratch); }
};
using ScratchPtr = std::unique_ptr<LshScratch, ScratchDeleter>;

// A vector arena (vectorArenaRelease).
struct ArenaDeleter {
    void operator()(VectorArena* arena) const noexcept { vectorArenaRelease(arena); }
};
using ArenaPtr = std::unique_ptr<VectorArena, ArenaDeleter>;
