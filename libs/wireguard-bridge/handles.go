package main

import (
	"math"
	"sync"

	"golang.zx2c4.com/wireguard/device"
)

// tunnel is one running device and the logger it was made with (the rebinding task logs
// through it).
type tunnel struct {
	device *device.Device
	logger *device.Logger
}

var (
	handlesMu sync.Mutex
	handles   = map[int32]*tunnel{}
)

// store puts t under the lowest free handle; false when every handle is taken.
func store(t *tunnel) (int32, bool) {
	handlesMu.Lock()
	defer handlesMu.Unlock()
	handle, ok := lowestFreeHandle(handles, math.MaxInt32)
	if ok {
		handles[handle] = t
	}
	return handle, ok
}

// lookup gives the tunnel of handle, or nil.
func lookup(handle int32) *tunnel {
	handlesMu.Lock()
	defer handlesMu.Unlock()
	return handles[handle]
}

// takeOut removes handle from the table and gives its tunnel, or nil. The caller closes the
// device after the lock is released, so a slow close holds up no other handle.
func takeOut(handle int32) *tunnel {
	handlesMu.Lock()
	defer handlesMu.Unlock()
	t := handles[handle]
	delete(handles, handle)
	return t
}

// lowestFreeHandle gives the lowest value from 0 to highest that is not in taken.
func lowestFreeHandle(taken map[int32]*tunnel, highest int32) (int32, bool) {
	for handle := int32(0); ; handle++ {
		if _, used := taken[handle]; !used {
			return handle, true
		}
		if handle == highest {
			return -1, false
		}
	}
}
