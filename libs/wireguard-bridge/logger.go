package main

/*
#include <stdint.h>
#include <stdlib.h>

typedef void (*wg_logger_fn)(void *context, int32_t level, const char *message);

static void wg_logger_call(wg_logger_fn fn, void *context, int32_t level, const char *message) {
	fn(context, level, message);
}
*/
import "C"

import (
	"fmt"
	"sync"
	"unsafe"

	"golang.zx2c4.com/wireguard/device"
)

// The one logger of the process. Device threads log under the read lock, so they never wait
// for each other; setLogger takes the write lock.
var (
	loggerMu      sync.RWMutex
	loggerFn      C.wg_logger_fn
	loggerContext unsafe.Pointer
)

const (
	levelError   = 1
	levelVerbose = 2
)

func setLogger(context unsafe.Pointer, fn C.wg_logger_fn) {
	loggerMu.Lock()
	defer loggerMu.Unlock()
	loggerFn = fn
	loggerContext = context
}

// cLogger hands printf-style lines of one level to the logger function, if one is set.
type cLogger int32

func (level cLogger) Printf(format string, args ...any) {
	loggerMu.RLock()
	defer loggerMu.RUnlock()
	if loggerFn == nil {
		return
	}
	message := C.CString(fmt.Sprintf(format, args...))
	defer C.free(unsafe.Pointer(message))
	C.wg_logger_call(loggerFn, loggerContext, C.int32_t(level), message)
}

// deviceLogger forwards error lines from logLevel 1 and verbose lines from logLevel 2 on;
// the rest are dropped.
func deviceLogger(logLevel int32) *device.Logger {
	logger := &device.Logger{Verbosef: device.DiscardLogf, Errorf: device.DiscardLogf}
	if logLevel >= levelError {
		logger.Errorf = cLogger(levelError).Printf
	}
	if logLevel >= levelVerbose {
		logger.Verbosef = cLogger(levelVerbose).Printf
	}
	return logger
}
