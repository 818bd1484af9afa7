// http/http.h: what app/ uses from the HTTP transport.
#pragma once
#include "http/compression.h"    // "gzip" and "qorlz" content encodings
#include "http/socket_server.h"  // THttpServerRequest, THttpServer
#include "http/http_api_server.h"   // THttpApiServer (kernel-mode engine; unavailable here)
#include "http/rest_http_server.h"  // TSQLHttpServer: REST over HTTP
