package main

import (
	"time"
)

const (
	rebindTries = 10
	rebindPause = 500 * time.Millisecond
)

// rebinder is what the rebinding task needs of a device.
type rebinder interface {
	BindUpdate() error
	SendKeepalivesToPeersWithCurrentKeypair()
}

// rebind reopens the device's sockets on the current network, up to rebindTries times with
// rebindPause after each failure; after a success every peer with a current key pair gets a
// keepalive, so that the peer learns the new source address at once.
func rebind(dev rebinder, errorf func(format string, args ...any), sleep func(time.Duration)) {
	for try := 1; try <= rebindTries; try++ {
		err := dev.BindUpdate()
		if err == nil {
			dev.SendKeepalivesToPeersWithCurrentKeypair()
			return
		}
		errorf("Unable to update bind, try %d: %v", try, err)
		sleep(rebindPause)
	}
	errorf("Gave up trying to update bind; tunnel is likely dysfunctional")
}
