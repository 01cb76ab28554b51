package main

import (
	"errors"
	"net"
	"os"
	"syscall"

	"golang.org/x/sys/unix"
	"golang.zx2c4.com/wireguard/tun"
)

// openTUN opens the implementation's TUN device on fd, which it then owns (closed on
// failure). The device keeps the interface's current MTU: the platform sets the MTU, and the
// implementation cannot leave it unset. A descriptor opened with IFF_NO_PI carries bare IP
// packets, which the implementation's Linux device does not expect, so its packet I/O is
// done on the descriptor directly.
func openTUN(fd int) (tun.Device, error) {
	name, flags, err := tunInterface(fd)
	if err != nil {
		unix.Close(fd)
		return nil, err
	}
	link, err := net.InterfaceByName(name)
	if err != nil {
		unix.Close(fd)
		return nil, err
	}
	file := os.NewFile(uintptr(fd), "/dev/tun")
	opened, err := tun.CreateTUNFromFile(file, link.MTU)
	if err != nil {
		file.Close()
		return nil, err
	}
	if flags&unix.IFF_NO_PI != 0 {
		return bareTUN{opened}, nil
	}
	return opened, nil
}

// tunInterface gives the name and flags of the TUN interface behind fd.
func tunInterface(fd int) (string, uint16, error) {
	request, err := unix.NewIfreq("")
	if err != nil {
		return "", 0, err
	}
	if err := unix.IoctlIfreq(fd, unix.TUNGETIFF, request); err != nil {
		return "", 0, err
	}
	return request.Name(), request.Uint16(), nil
}

// bareTUN reads and writes packets without the 4-byte packet information header.
type bareTUN struct {
	tun.Device
}

func (t bareTUN) Read(buf []byte, offset int) (int, error) {
	n, err := t.File().Read(buf[offset:])
	return n, closedOnBadFD(err)
}

func (t bareTUN) Write(buf []byte, offset int) (int, error) {
	n, err := t.File().Write(buf[offset:])
	return n, closedOnBadFD(err)
}

// closedOnBadFD reports a detached TUN as closed, which ends the device's reader quietly.
func closedOnBadFD(err error) error {
	if errors.Is(err, syscall.EBADFD) {
		return os.ErrClosed
	}
	return err
}
