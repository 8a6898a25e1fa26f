// What every test's precompiled header holds (cmake/SorvanTesting.cmake).
#include <gtest/gtest.h>
#include <gmock/gmock.h>
