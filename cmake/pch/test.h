// The product's precompiled headers and GoogleTest, for test programs.
#pragma once

#include "product.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
