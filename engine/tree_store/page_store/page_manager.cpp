#include "engine/tree_store/page_store/page_manager.hpp"

namespace zorv {

struct PageManagerState {};

namespace {
[[noreturn]] void unavailable(const char* what) {
  internal_error(fmt::format("PageManager::{} is not available yet", what));
}
}  // namespace

PageManager::~PageManager() = default;

std::expected<WritablePage, StorageError> PageManager::allocate(std::uint64_t, bool) {
  unavailable("allocate");
}
std::expected<void, StorageError> PageManager::free(PageNumber, PageTracker&) {
  unavailable("free");
}
std::expected<bool, StorageError> PageManager::free_if_uncommitted(PageNumber, PageTracker&) {
  unavailable("free_if_uncommitted");
}
bool PageManager::uncommitted(PageNumber page) const {
  std::lock_guard lock(uncommitted_mutex_);
  return allocated_since_commit_.contains(page);
}
void PageManager::rollback_uncommitted_writes() {
  unavailable("rollback_uncommitted_writes");
}
std::expected<void, StorageError> PageManager::mark_page_allocated(PageNumber) {
  unavailable("mark_page_allocated");
}
std::expected<PageRef, StorageError> PageManager::get_page(PageNumber, bool) {
  unavailable("get_page");
}
std::expected<WritablePage, StorageError> PageManager::get_page_mut(PageNumber) {
  unavailable("get_page_mut");
}
std::optional<TreeRoot> PageManager::get_data_root() const {
  unavailable("get_data_root");
}
std::optional<TreeRoot> PageManager::get_system_root() const {
  unavailable("get_system_root");
}
std::optional<TreeRoot> PageManager::get_freed_root() const {
  unavailable("get_freed_root");
}
std::expected<std::uint64_t, StorageError> PageManager::get_last_committed_transaction_id() const {
  unavailable("get_last_committed_transaction_id");
}
bool PageManager::two_phase_commit_flag() const {
  unavailable("two_phase_commit_flag");
}

}  // namespace zorv
