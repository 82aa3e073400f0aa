#include "notices/notice_store.hpp"
