#include "zqapi/record.hpp"
