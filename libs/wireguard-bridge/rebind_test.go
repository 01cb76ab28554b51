package main

import (
	"errors"
	"fmt"
	"reflect"
	"testing"
	"time"
)

// fakeDevice fails its first failures rebinds and records the keepalives it sends.
type fakeDevice struct {
	failures   int
	tries      int
	keepalives int
}

func (d *fakeDevice) BindUpdate() error {
	d.tries++
	if d.tries <= d.failures {
		return errors.New("address already in use")
	}
	return nil
}

func (d *fakeDevice) SendKeepalivesToPeersWithCurrentKeypair() { d.keepalives++ }

// events records log lines and pauses in the order they happen.
type events []string

func (e *events) errorf(format string, args ...any) {
	*e = append(*e, fmt.Sprintf(format, args...))
}

func (e *events) sleep(d time.Duration) { *e = append(*e, "sleep "+d.String()) }

func TestRebindGivesUpAfterTenFailures(t *testing.T) {
	dev := &fakeDevice{failures: 1000}
	var got events
	rebind(dev, got.errorf, got.sleep)

	var want events
	for try := 1; try <= 10; try++ {
		want = append(want, fmt.Sprintf("Unable to update bind, try %d: address already in use", try), "sleep 500ms")
	}
	want = append(want, "Gave up trying to update bind; tunnel is likely dysfunctional")
	if !reflect.DeepEqual(got, want) {
		t.Fatalf("events:\n%q\nwant:\n%q", got, want)
	}
	if dev.tries != 10 || dev.keepalives != 0 {
		t.Fatalf("tries %d, keepalives %d", dev.tries, dev.keepalives)
	}
}

func TestRebindSendsKeepalivesAfterSuccess(t *testing.T) {
	dev := &fakeDevice{failures: 2}
	var got events
	rebind(dev, got.errorf, got.sleep)

	want := events{
		"Unable to update bind, try 1: address already in use", "sleep 500ms",
		"Unable to update bind, try 2: address already in use", "sleep 500ms",
	}
	if !reflect.DeepEqual(got, want) {
		t.Fatalf("events:\n%q\nwant:\n%q", got, want)
	}
	if dev.tries != 3 || dev.keepalives != 1 {
		t.Fatalf("tries %d, keepalives %d", dev.tries, dev.keepalives)
	}
}
