#pragma once
// Runs a callable when the scope ends unless dismissed first: the undo step
// of a multi-step change that only a complete success may keep.

#include <utility>

namespace quadcam {

template <class Undo>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(Undo undo) : undo_(std::move(undo)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (armed_) undo_();
    }

    // The change is complete: nothing is undone.
    void dismiss() { armed_ = false; }

private:
    Undo undo_;
    bool armed_ = true;
};

template <class Undo>
ScopeExit(Undo) -> ScopeExit<Undo>;

}  // namespace quadcam
