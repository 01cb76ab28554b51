// Package main is the WireGuard bridge: a C archive with nine flat functions (integer
// handles, NUL-terminated strings) over the userspace WireGuard implementation. Every
// function may be called from any thread; cgo makes each wait until the Go run time has
// finished initialising. Strings returned by the bridge are allocated with malloc and must be
// given back with wgFreeString; strings passed in stay the caller's.
package main

/*
#include <stdint.h>
#include <stdlib.h>

// The logger function: context as given to wgSetLogger, level 1 (error) or 2 (verbose),
// and the line, valid only during the call.
typedef void (*wg_logger_fn)(void *context, int32_t level, const char *message);
*/
import "C"

import (
	"errors"
	"runtime/debug"
	"time"
	"unsafe"

	"golang.org/x/sys/unix"
	"golang.zx2c4.com/wireguard/conn"
	"golang.zx2c4.com/wireguard/device"
)

// wgSetLogger sets the logger of every device, present and future: fn is called with
// context, 1 (error) or 2 (verbose) and the line, from the devices' own threads, possibly
// several at once; the line is freed when fn returns. A null fn silences the devices.
//
//export wgSetLogger
func wgSetLogger(context unsafe.Pointer, fn C.wg_logger_fn) {
	setLogger(context, fn)
}

// wgTurnOn starts a device on a duplicate of tunFd (the caller keeps tunFd) with the UAPI
// set text settings. logLevel 1 forwards error lines, 2 also verbose lines. Gives the new
// handle (0 or more), or -1 and, when errOut is not null, an error text to free.
//
//export wgTurnOn
func wgTurnOn(tunFd C.int32_t, settings *C.char, logLevel C.int32_t, errOut **C.char) C.int32_t {
	handle, err := turnOn(int(tunFd), C.GoString(settings), int32(logLevel))
	if err != nil {
		storeError(errOut, err)
		return -1
	}
	return C.int32_t(handle)
}

// wgTurnOff stops the device of handle and frees the handle; an unknown handle is ignored.
// It blocks until the device is closed.
//
//export wgTurnOff
func wgTurnOff(handle C.int32_t) {
	if t := takeOut(int32(handle)); t != nil {
		t.device.Close()
		// A closed device leaves its packet buffers to the collector, and the run time hands
		// freed pages back to the system only slowly: without this the heap kept each
		// session's buffers resident and grew by about 5 MB over the first connects.
		debug.FreeOSMemory()
	}
}

// wgSetConfig applies a UAPI set text to a running device: 0, or -1 and, when errOut is not
// null, an error text to free.
//
//export wgSetConfig
func wgSetConfig(handle C.int32_t, settings *C.char, errOut **C.char) C.int32_t {
	t := lookup(int32(handle))
	if t == nil {
		storeError(errOut, errNoSuchTunnel)
		return -1
	}
	if err := t.device.IpcSet(C.GoString(settings)); err != nil {
		storeError(errOut, stepError("configuring WireGuard: ", err))
		return -1
	}
	return 0
}

// wgGetConfig gives the device's UAPI get text (it holds the private key), or null for an
// unknown handle or a failure.
//
//export wgGetConfig
func wgGetConfig(handle C.int32_t) *C.char {
	t := lookup(int32(handle))
	if t == nil {
		return nil
	}
	text, err := t.device.IpcGet()
	if err != nil {
		return nil
	}
	return C.CString(text)
}

// wgBumpSockets rebinds the device's sockets to the current network in the background and
// returns at once.
//
//export wgBumpSockets
func wgBumpSockets(handle C.int32_t) {
	t := lookup(int32(handle))
	if t == nil {
		return
	}
	go rebind(t.device, t.logger.Errorf, time.Sleep)
}

// wgDisableSomeRoamingForBrokenMobileSemantics stops the device from following a peer's
// endpoint to a new address once it has one.
//
//export wgDisableSomeRoamingForBrokenMobileSemantics
func wgDisableSomeRoamingForBrokenMobileSemantics(handle C.int32_t) {
	if t := lookup(int32(handle)); t != nil {
		t.device.DisableSomeRoamingForBrokenMobileSemantics()
	}
}

// wgFreeString frees a string returned by the bridge; null is ignored.
//
//export wgFreeString
func wgFreeString(text *C.char) {
	C.free(unsafe.Pointer(text))
}

// wgVersion gives the version text of the WireGuard implementation, "unknown" when the build
// does not record it. The text is to be freed.
//
//export wgVersion
func wgVersion() *C.char {
	return C.CString(implementationVersion())
}

var errNoSuchTunnel = errors.New("no such tunnel")

// turnOn runs the steps of wgTurnOn; the first failing step gives its prefix and the cause.
func turnOn(tunFd int, settings string, logLevel int32) (int32, error) {
	logger := deviceLogger(logLevel)
	dup, err := unix.FcntlInt(uintptr(tunFd), unix.F_DUPFD_CLOEXEC, 0)
	if err != nil {
		return -1, stepError("duplicating the TUN descriptor: ", err)
	}
	if err := unix.SetNonblock(dup, true); err != nil {
		unix.Close(dup)
		return -1, stepError("making the TUN descriptor non-blocking: ", err)
	}
	tunDevice, err := openTUN(dup)
	if err != nil {
		return -1, stepError("opening the TUN interface: ", err)
	}
	dev := device.NewDevice(tunDevice, conn.NewDefaultBind(), logger)
	if err := dev.IpcSet(settings); err != nil {
		dev.Close()
		return -1, stepError("configuring WireGuard: ", err)
	}
	if err := dev.Up(); err != nil {
		dev.Close()
		return -1, stepError("bringing WireGuard up: ", err)
	}
	handle, ok := store(&tunnel{device: dev, logger: logger})
	if !ok {
		dev.Close()
		return -1, errors.New("no free tunnel handle")
	}
	return handle, nil
}

func stepError(prefix string, cause error) error {
	return errors.New(prefix + cause.Error())
}

func storeError(errOut **C.char, err error) {
	if errOut != nil {
		*errOut = C.CString(err.Error())
	}
}

func main() {}
