#pragma once
// The twenty string fields of requestEnv, in the one order both the
// environment capture reads their CGI variables and a capture file stores
// them. Not part of the installed interface.

#include "request.h"

struct EnvStringField {
    const char* variable;
    char* RequestEnv::*field;
};

inline constexpr EnvStringField kEnvStringFields[] = {
    {"SERVER_SOFTWARE", &RequestEnv::serverSoftware},
    {"SERVER_NAME", &RequestEnv::serverName},
    {"GATEWAY_INTERFACE", &RequestEnv::gatewayInterface},
    {"SERVER_PROTOCOL", &RequestEnv::serverProtocol},
    {"SERVER_PORT", &RequestEnv::serverPort},
    {"REQUEST_METHOD", &RequestEnv::requestMethod},
    {"PATH_INFO", &RequestEnv::pathInfo},
    {"PATH_TRANSLATED", &RequestEnv::pathTranslated},
    {"SCRIPT_NAME", &RequestEnv::scriptName},
    {"QUERY_STRING", &RequestEnv::queryString},
    {"REMOTE_HOST", &RequestEnv::remoteHost},
    {"REMOTE_ADDR", &RequestEnv::remoteAddr},
    {"AUTH_TYPE", &RequestEnv::authType},
    {"REMOTE_USER", &RequestEnv::remoteUser},
    {"REMOTE_IDENT", &RequestEnv::remoteIdent},
    {"CONTENT_TYPE", &RequestEnv::contentType},
    {"HTTP_ACCEPT", &RequestEnv::httpAccept},
    {"HTTP_USER_AGENT", &RequestEnv::httpUserAgent},
    {"HTTP_REFERER", &RequestEnv::httpReferer},
    {"HTTP_COOKIE", &RequestEnv::httpCookie},
};
static_assert(sizeof kEnvStringFields / sizeof kEnvStringFields[0] == 20);

// What a field holds when it has nothing of its own: one shared "", never
// freed.
inline char reqEmptyText[1] = "";
