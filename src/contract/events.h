// contract: the names the program and the page share that code below app
// speaks: each event's name and the payload type it is sent as, generated from
// src/app/events.table so the table is their one owner. Depends on nothing.
#pragma once

#include "contract/events_gen.h"
