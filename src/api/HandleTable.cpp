/*
 * Hands out the 32-bit values the host holds for clients and pins clients while exports use them.
 * Register takes the oldest free slot, or grows the vector up to capacity, and builds the value
 * from index and generation. Acquire records the calling thread's id in the slot's pinners and
 * returns a HandleRef whose Release calls Unpin. Unregister marks the slot closing, waits on
 * unpinned_ until only the caller's own pins remain, bumps the generation, then frees the slot or
 * leaves it draining until those pins go. Every slot change happens under the one mutex.
 */
#include "api/HandleTable.h"

#include <algorithm>
#include <new>

#include "api/Notification.h"
#include "client/ClientHandle.h"

namespace kavro {

namespace {
constexpr uint32_t kIndexMask = (1u << HandleTable::kIndexBits) - 1;
constexpr uint32_t kGenerationMask = 0xFFFFFFFFu >> HandleTable::kIndexBits;
}  // namespace

// The moved-from ref loses table_, so its destructor unpins nothing and each pin is released
// exactly once.
HandleRef::HandleRef(HandleRef&& other) noexcept
    : table_(other.table_), index_(other.index_), client_(other.client_), owner_(other.owner_) {
    other.table_ = nullptr;
    other.client_ = nullptr;
}

HandleRef& HandleRef::operator=(HandleRef&& other) noexcept {
    if (this != &other) {
        // Drops the pin this ref already holds before taking over the other's.
        Release();
        table_ = other.table_;
        index_ = other.index_;
        client_ = other.client_;
        owner_ = other.owner_;
        other.table_ = nullptr;
        other.client_ = nullptr;
    }
    return *this;
}

void HandleRef::Release() noexcept {
    if (table_) table_->Unpin(index_, owner_);
    table_ = nullptr;
    client_ = nullptr;
}

// A capacity of 0 becomes 1, and anything above kMaxClients (4095) becomes 4095.
HandleTable::HandleTable(uint32_t capacity) : capacity_(std::min(std::max(capacity, 1u), kMaxClients)) {}

uint32_t HandleTable::MakeHandle(uint32_t index) const {
    // Example: index 5 with generation 3 gives (3 << 12) | 5 = 0x3005; the generation wraps at 20
    // bits.
    return ((slots_[index - 1].generation & kGenerationMask) << kIndexBits) | index;
}

void HandleTable::PushFreeLocked(uint32_t index) noexcept {
    slots_[index - 1].nextFree = 0;
    // Appends at the tail, so the slot freed longest ago is the next one popped.
    if (freeTail_ != 0) {
        slots_[freeTail_ - 1].nextFree = index;
    } else {
        freeHead_ = index;
    }
    freeTail_ = index;
}

uint32_t HandleTable::PopFreeLocked() noexcept {
    // Only called when freeHead_ is not 0.
    const uint32_t index = freeHead_;
    freeHead_ = slots_[index - 1].nextFree;
    if (freeHead_ == 0) freeTail_ = 0;
    slots_[index - 1].nextFree = 0;
    return index;
}

HandleTable::Slot* HandleTable::FindLiveLocked(uint32_t handle) {
    const uint32_t index = handle & kIndexMask;
    // Index 0, an index past the slots grown so far, a stale generation or any state but live all
    // fail to resolve.
    if (index == 0 || index > slots_.size()) return nullptr;
    Slot& s = slots_[index - 1];
    if (s.state != SlotState::kLive || (handle >> kIndexBits) != (s.generation & kGenerationMask))
        return nullptr;
    return &s;
}

uint32_t HandleTable::Register(ClientHandle* client) noexcept {
    if (!client) return 0;
    try {
        std::lock_guard<std::mutex> g(mutex_);
        uint32_t index;
        if (freeHead_ != 0) {
            index = PopFreeLocked();
        } else if (slots_.size() < capacity_) {
            slots_.emplace_back();
            index = static_cast<uint32_t>(slots_.size());
        } else {
            return 0;
        }
        Slot& s = slots_[index - 1];
        s.client = client;
        s.state = SlotState::kLive;
        client->self = MakeHandle(index);
        return client->self;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

HandleRef HandleTable::Acquire(uint32_t handle) noexcept {
    if (handle == 0) return HandleRef();
    try {
        std::lock_guard<std::mutex> g(mutex_);
        Slot* s = FindLiveLocked(handle);
        if (!s) return HandleRef();
        const std::thread::id me = std::this_thread::get_id();
        // A thread may pin the same client more than once; each pin adds one id entry and each
        // Unpin removes one.
        s->pinners.push_back(me);
        return HandleRef(this, handle & kIndexMask, s->client, me);
    } catch (const std::bad_alloc&) {
        return HandleRef();
    }
}

void HandleTable::Unpin(uint32_t index, std::thread::id owner) noexcept {
    std::lock_guard<std::mutex> g(mutex_);
    Slot& s = slots_[index - 1];
    auto it = std::find(s.pinners.begin(), s.pinners.end(), owner);
    if (it != s.pinners.end()) s.pinners.erase(it);
    // When a draining slot loses its last pin, it is freed here rather than in Unregister.
    if (s.state == SlotState::kDraining && s.pinners.empty()) {
        s.state = SlotState::kFree;
        PushFreeLocked(index);
    }
    unpinned_.notify_all();
}

ClientHandle* HandleTable::Unregister(uint32_t handle) noexcept {
    if (handle == 0) return nullptr;
    std::unique_lock<std::mutex> l(mutex_);
    Slot* s = FindLiveLocked(handle);
    if (!s) return nullptr;
    const uint32_t index = handle & kIndexMask;
    // While closing, FindLiveLocked rejects the handle, so new Acquire calls and a second
    // Unregister get nothing.
    s->state = SlotState::kClosing;
    const std::thread::id me = std::this_thread::get_id();
    // Index, not the Slot pointer: slots_ may grow while we wait.
    unpinned_.wait(l, [&] {
        const auto& p = slots_[index - 1].pinners;
        // Pins held by the calling thread are ignored, so an export holding a ref can unregister
        // its own client without deadlocking.
        return std::all_of(p.begin(), p.end(), [&](std::thread::id t) { return t == me; });
    });
    Slot& slot = slots_[index - 1];
    ClientHandle* client = slot.client;
    slot.client = nullptr;
    // The old value can then never match this slot again.
    slot.generation = (slot.generation + 1) & kGenerationMask;
    if (slot.pinners.empty()) {
        slot.state = SlotState::kFree;
        PushFreeLocked(index);
    } else {
        slot.state = SlotState::kDraining;  // freed when the caller's own pins go
    }
    return client;
}

HandleTable& Handles() {
    static HandleTable table;
    return table;
}

uint32_t RegisterClient(ClientHandle* client) noexcept {
    // Only a client without a notifier gets the library's one.
    if (client && !client->notifier) client->notifier = &LibraryNotifier();
    return Handles().Register(client);
}

}  // namespace kavro
