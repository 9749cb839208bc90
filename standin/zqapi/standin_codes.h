#pragma once
// Result codes of the stand-in library (negative, like the recorder library's own failures).
#define ZQSTANDIN_NOT_SUPPORTED (-1001)
#define ZQSTANDIN_ERR_CONNECT (-1002)
#define ZQSTANDIN_ERR_NOT_OPEN (-1003)
#define ZQSTANDIN_ERR_NOT_FOUND (-1004)
#define ZQSTANDIN_ERR_ARGUMENT (-1005)
#define ZQSTANDIN_ERR_BUFFER (-1006)
#define ZQSTANDIN_ERR_TIMEOUT (-1007)
