// What the constructors of VELMORAcceptor and VELMORConnector let out when
// they cannot be made: a standard exception (std::bad_alloc here, as the
// header says), never a Boost type and never a crash or a leak, whichever
// of their allocations fails. The test program's own operator new fails
// the n-th allocation of the calling thread, which the library's
// allocations reach.
// velmor-linux-only: replaces operator new for the library, which a
// Windows DLL does not take from the program

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <typeinfo>

#include <velmor/velmor.hpp>

namespace {

// Allocations of this thread still to succeed; negative: all succeed.
thread_local long allowed = -1;

void* Allocate(std::size_t size) {
  if (allowed == 0) throw std::bad_alloc();
  if (allowed > 0) --allowed;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

// Constructs `Maker` with only the first `n` allocations succeeding.
// Returns whether it was made; a failure must be std::bad_alloc or
// std::system_error, both std::exception.
template <typename Maker>
bool MakeWithAllocations(long n) {
  allowed = n;
  try {
    Maker maker;
    allowed = -1;
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  } catch (...) {
    allowed = -1;
    ADD_FAILURE() << "allocation " << n << ": not a documented exception";
    return false;
  }
  allowed = -1;
  return false;
}

template <typename Maker>
void EveryAllocationMayFail() {
  long n = 0;
  while (!MakeWithAllocations<Maker>(n)) {
    ASSERT_LT(++n, 10000) << "never made";
  }
  EXPECT_GT(n, 0);
}

TEST(MakerConstruction, AnAcceptorThatCannotBeMadeThrowsAStandardException) {
  EveryAllocationMayFail<qz::net::VELMORAcceptor>();
}

TEST(MakerConstruction, AConnectorThatCannotBeMadeThrowsAStandardException) {
  EveryAllocationMayFail<qz::net::VELMORConnector>();
}

}  // namespace
