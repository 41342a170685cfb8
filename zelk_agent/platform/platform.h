#pragma once
// The one header through which the subsystems reach the operating system.
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "platform/socket.h"
