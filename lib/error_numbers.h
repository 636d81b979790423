// The system's error codes: 0 is success, negative values are failures, and
// a few positive values stand for HTTP statuses. Every module reports
// failures with these numbers; nuvixerror() (str_util.h) gives their texts.
#ifndef NUVIX_ERROR_NUMBERS_H
#define NUVIX_ERROR_NUMBERS_H

// Gives the modules one shared table of return values, so a failure can travel up through several
// callers unchanged. diagnostics_init works this way: it hands back whatever nonzero value
// redirect_streams returned. Test against zero rather than for a negative value, because the HTTP
// statuses are failures above zero. The macros fall into two negative groups with the HTTP block
// between them, and the numbers of the two groups interleave, so a new code has to be checked
// against both.
#define NUVIX_SUCCESS                   0

// Codes used by this system.
#define ERR_RMDIR_FAILED                -227
#define ERR_CHOWN_FAILED                -223
#define ERR_DUPLICATE_TYPE              -220  // no text of its own: "Error -220"
#define ERR_TRUNCATE_FAILED             -218
#define ERR_FSYNC_FAILED                -217
#define ERR_FFLUSH_FAILED               -216
#define ERR_MKDIR_FAILED                -192
// diagnostics_init returns this when it is called again while already initialized, or when append
// and truncate are both requested for the same stream. install_handler returns it when sigaction
// refuses the signal number; nuvix_set_signal_handler_force passes that on, while
// nuvix_set_signal_handler drops it.
#define ERR_INVALID_PARAMETER           -178
#define ERR_KILL_FAILED                 -164
#define ERR_NOT_FOUND                   -161
#define ERR_FCNTL_FAILED                -154
#define ERR_EXEC_FAILED                 -148
#define ERR_FORK_FAILED                 -147
#define ERR_SHMAT_FAILED                -146
#define ERR_SHMCTL_FAILED               -145
#define ERR_SHMGET_FAILED               -144
#define ERR_READDIR_FAILED              -143
#define ERR_FGETS_FAILED                -139
#define ERR_GETRUSAGE_FAILED            -132
#define ERR_OPEN_FAILED                 -121
#define ERR_BUFFER_OVERFLOW             -118
#define ERR_UNEXPECTED_NULL_POINTER     -116
#define ERR_XML_SYNTAX                  -112
#define ERR_OPENDIR_FAILED              -111
#define ERR_UNLINK_FAILED               -110
#define ERR_RENAME_FAILED               -109
// Covers more than fopen: the log redirection returns it when open or dup2 fails in move_onto. In
// diagnostics_init it ends the start early, before the signal handlers are installed and
// init_data.xml is scanned.
#define ERR_FOPEN_FAILED                -108
#define ERR_FWRITE_FAILED               -105
#define ERR_WRITE_FAILED                -103
// Also stands for a failed mmap: diagnostics_use_alt_stack returns it when the alternate signal
// stack cannot be mapped. nuvix_install_signal_handlers ignores that result and installs the
// handlers anyway.
#define ERR_MALLOC_FAILED               -101

// HTTP statuses (positive) and the codes of the wider platform that this
// system does not raise itself; kept so that every code has its text.
#define ERR_HTTP_NOT_FOUND              404
// These keep the protocol's own numbers, so a status can be passed on without translation, and
// being positive they cannot collide with the negative codes.
#define ERR_HTTP_PROXY_AUTH             407
#define ERR_HTTP_RANGE                  416
#define ERR_HTTP_INTERNAL_SERVER_ERROR  500
#define ERR_HTTP_NOT_IMPLEMENTED        501
#define ERR_HTTP_BAD_GATEWAY            502
#define ERR_HTTP_SERVICE_UNAVAILABLE    503
#define ERR_HTTP_GATEWAY_TIMEOUT        504

// The lowest code in the table. This group runs downward in magnitude with gaps where the first
// group has its numbers: -227, for example, is missing between -229 and -226 because
// ERR_RMDIR_FAILED holds it.
#define ERR_PIPE_FAILED                 -237
#define ERR_BAD_PROC_ENTRY              -235
#define ERR_ABORTED_ON_EXIT             -232
#define ERR_CRYPTO                      -231
#define ERR_DB_CONN_LOST                -230
#define ERR_SYMLINK_FAILED              -229
#define ERR_TOO_MANY_EXITS              -226
#define ERR_BAD_FILENAME                -225
#define ERR_HTTP_PERMANENT              -224
#define ERR_GETGRNAM_FAILED             -222
#define ERR_WRITE_ACCOUNT_FILE          -213
#define ERR_INVALID_ACCOUNT_KEY         -212
#define ERR_PARSE_MASTER_PAGE           -211
#define ERR_DOWNLOAD_MASTER_PAGE        -210
#define ERR_START_MASTER_PAGE_DOWNLOAD  -209
#define ERR_ACCT_CREATION_DISABLED      -208
#define ERR_BAD_PASSWD                  -206
#define ERR_BAD_EMAIL_ADDR              -205
#define ERR_IN_PROGRESS                 -204
#define ERR_NO_NETWORK_CONNECTION       -203
#define ERR_SHMEM_NAME                  -202
#define ERR_USER_PERMISSION             -201
#define ERR_WRONG_SIZE                  -200
#define ERR_RETRY                       -199
#define ERR_INSUFFICIENT_RESOURCE       -198
#define ERR_ABORTED_VIA_GUI             -197
#define ERR_ALREADY_DONE                -196
#define ERR_NO_APP_VERSION              -195
#define ERR_ALREADY_RUNNING             -194
// Not related to EXIT_SIGNAL, which is a positive 193 and a process exit status. An exit status
// keeps only the low eight bits, so -193 passed to exit would be seen by the parent as 63.
#define ERR_INVALID_EVENT               -193
#define ERR_NO_OPTION                   -191
#define ERR_BAD_MAJOR_VERSION           -190
#define ERR_INVALID_URL                 -189
#define ERR_RESULT_UPLOAD_FAILED        -187
#define ERR_RESULT_DOWNLOAD_FAILED      -186
#define ERR_RESULT_START_FAILED         -185
#define ERR_HTTP_TRANSIENT              -184
#define ERR_PROJECT_DOWN                -183
#define ERR_TIMEOUT                     -182
#define ERR_LISTEN_FAILED               -181
#define ERR_BIND_FAILED                 -180
// diagnostics_use_alt_stack returns this when sigaltstack can neither be queried nor set; in the
// second case the new mapping is released first.
#define ERR_SIGNAL_OP                   -179
#define ERR_TIMER_INIT                  -176
#define ERR_SOCKS_CONN_REFUSED          -175
#define ERR_SOCKS_CANT_REACH_HOST       -174
#define ERR_SOCKS_UNSUPPORTED           -173
#define ERR_SOCKS_UNKNOWN_SERVER_VERSION -172
#define ERR_SOCKS_BAD_USER_PASS         -171
#define ERR_SOCKS_REQUEST_FAILED        -170
#define ERR_SOCKS_UNKNOWN_FAILURE       -169
#define ERR_FTOK_FAILED                 -168
#define ERR_SEMOP_FAILED                -167
#define ERR_SEMCTL_FAILED               -166
#define ERR_SEMGET_FAILED               -165
#define ERR_FILE_MISSING                -163
#define ERR_NO_EXIT_STATUS              -162
#define ERR_REDUNDANT_STATE             -160
#define ERR_DB_CANT_INIT                -159
#define ERR_BAD_RESULT_STATE            -158
#define ERR_SELECT_ASYNC                -157
#define ERR_SCHED_SHMEM                 -156
#define ERR_AUTHENTICATOR               -155
#define ERR_SOCKET_FAILED               -153
#define ERR_NETOPEN_FAILED              -152
#define ERR_GETHOSTNAME_FAILED          -151
#define ERR_NOT_IMPLEMENTED             -150
#define ERR_NOT_EXITED                  -149
#define ERR_SCANF_FAILED                -140
#define ERR_DB_CANT_CONNECT             -138
#define ERR_DB_NOT_UNIQUE               -137
#define ERR_DB_NOT_FOUND                -136
#define ERR_BAD_HEX_FORMAT              -134
#define ERR_BENCHMARK_FAILED            -133
#define ERR_FILE_TOO_BIG                -131
#define ERR_ALREADY_ATTACHED            -130
#define ERR_USER_REJECTED               -129
#define ERR_UPLOAD_PERMANENT            -128
#define ERR_UPLOAD_TRANSIENT            -127
#define ERR_BAD_FORMAT                  -126
#define ERR_SIGNAL_CATCH                -125
#define ERR_THREAD                      -124
#define ERR_NO_SIGNATURE                -123
#define ERR_DUP_FAILED                  -122
#define ERR_RSA_FAILED                  -120
#define ERR_MD5_FAILED                  -119
#define ERR_NEG                         -117
#define ERR_TIMEOUT_UPLOAD              -115
#define ERR_TIMEOUT_DOWNLOAD            -114
#define ERR_GETHOSTBYNAME               -113
#define ERR_CONNECT_FAILED              -107
#define ERR_IO                          -106
#define ERR_FREAD_FAILED                -104
#define ERR_READ_FAILED                 -102
// The highest negative code. Failures therefore lie between -237 and -100, which keeps them
// distinct from the plain -1 of a system call.
#define ERR_SELECT_FAILED               -100

#endif
