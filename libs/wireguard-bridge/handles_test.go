package main

import "testing"

func TestLowestFreeHandle(t *testing.T) {
	taken := map[int32]*tunnel{}
	for want := int32(0); want < 3; want++ {
		got, ok := lowestFreeHandle(taken, 10)
		if !ok || got != want {
			t.Fatalf("lowestFreeHandle = %d, %v; want %d", got, ok, want)
		}
		taken[got] = &tunnel{}
	}
	delete(taken, 1)
	if got, ok := lowestFreeHandle(taken, 10); !ok || got != 1 {
		t.Fatalf("after freeing 1: %d, %v", got, ok)
	}
}

func TestLowestFreeHandleWhenAllAreTaken(t *testing.T) {
	taken := map[int32]*tunnel{0: {}, 1: {}, 2: {}}
	if got, ok := lowestFreeHandle(taken, 2); ok {
		t.Fatalf("lowestFreeHandle = %d, want none", got)
	}
	if got, ok := lowestFreeHandle(taken, 3); !ok || got != 3 {
		t.Fatalf("lowestFreeHandle = %d, %v; want the highest value 3", got, ok)
	}
}
