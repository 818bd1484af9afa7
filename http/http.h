// http/http.h: what app/ uses from the HTTP transport.
#pragma once
#include "http/compression.h"    // "gzip" and "qorlz" content encodings
#include "http/socket_server.h"  // THttpServerRequest, THttpServer
