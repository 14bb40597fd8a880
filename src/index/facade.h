// facade.h: internal to the index layer. What stands behind a vorn::Index:
// its one position family and the threads its batches run on. The layers
// above the index (the sharded index) make an Index from one of these, so
// that they can keep a hold of its family's routing.
#pragma once

#include <memory>
#include <string>

#include "family.h"
#include "threads.h"
#include "vorn/index.h"

namespace vorn {

class Index::Impl {
public:
    explicit Impl(std::unique_ptr<PositionFamily> family) : family_(std::move(family)) {}

    // An empty index of params (checked buildable), or the one saved at
    // path; the errors of Index's constructor and of Index::load.
    [[nodiscard]] static std::unique_ptr<Impl> make(const Params& params);
    [[nodiscard]] static std::unique_ptr<Impl> load(const std::string& path);

    [[nodiscard]] PositionFamily& family() { return *family_; }
    [[nodiscard]] const PositionFamily& family() const { return *family_; }
    // Shared by every call on the index, const ones from many threads at once.
    [[nodiscard]] ThreadPool& pool() const { return pool_; }
    // Held shared by every call that reads the index, exclusive by every
    // call that changes it.
    [[nodiscard]] ReadWriteLock& lock() const { return lock_; }

private:
    mutable ReadWriteLock lock_;
    std::unique_ptr<PositionFamily> family_;
    mutable ThreadPool pool_;
};

}  // namespace vorn
