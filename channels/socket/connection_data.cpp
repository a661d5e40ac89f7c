/*
 * Gives the abstract parser its destructor, which releases nothing itself.
 */
#include "socket/connection_data.h"

CConnectionData::~CConnectionData() = default;
