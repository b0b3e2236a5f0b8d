#include "stomp/selfjoin_rows.hpp"
