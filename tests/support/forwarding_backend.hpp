#pragma once

// A backend that passes every call on to another one. A test derives from it and overrides only
// the calls it watches (counting them, failing them, stopping the process at one), calling the
// base to pass each one on.

#include <memory>
#include <utility>

#include "engine/file_backend.hpp"

namespace zorv::test {

class ForwardingBackend : public Backend {
 public:
  explicit ForwardingBackend(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}

  std::string debug_string() const override { return inner_->debug_string(); }
  std::expected<std::uint64_t, IoError> len() const override { return inner_->len(); }
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                         std::uint64_t len) const override {
    return inner_->read(offset, len);
  }
  std::expected<void, IoError> read_into(std::uint64_t offset,
                                         std::span<std::uint8_t> out) const override {
    return inner_->read_into(offset, out);
  }
  std::expected<void, IoError> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  std::expected<void, IoError> sync_data(bool eventual) override {
    return inner_->sync_data(eventual);
  }
  std::expected<void, IoError> write(std::uint64_t offset,
                                     std::span<const std::uint8_t> data) override {
    return inner_->write(offset, data);
  }
  std::expected<void, IoError> write_gather(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override {
    return inner_->write_gather(offset, pieces);
  }

 private:
  std::unique_ptr<Backend> inner_;
};

}  // namespace zorv::test
