#include "stomp/abjoin_rows.hpp"
