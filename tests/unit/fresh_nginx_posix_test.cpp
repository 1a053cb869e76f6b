// placeholder: filled by the nginx fresh-install test
#include <gtest/gtest.h>
