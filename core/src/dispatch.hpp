#pragma once
// Run-time choice between the portable code and the builds for wider
// instruction sets. Both give the same bytes; tests flip this switch to run
// the portable code on processors that would otherwise never reach it.
namespace corvane::dispatch {

void force_portable(bool on) noexcept;
bool portable_forced() noexcept;

}  // namespace corvane::dispatch
