#ifndef VELMOR_TESTS_TEST_SUPPORT_HPP
#define VELMOR_TESTS_TEST_SUPPORT_HPP

// Shared helpers for the tests. Keep this small: add only what two or more
// test files need.

#endif  // VELMOR_TESTS_TEST_SUPPORT_HPP
