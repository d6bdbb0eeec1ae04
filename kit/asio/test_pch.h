// What tests add to the shared precompiled headers.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
