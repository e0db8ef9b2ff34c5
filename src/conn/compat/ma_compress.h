// Debian's libmariadb-dev installs mysql/client_plugin.h, which includes this
// header, without it. Only the compression plugins' context type is declared
// here; the tool uses no compression plugin.
#pragma once

typedef struct st_ma_compress_ctx ma_compress_ctx;
