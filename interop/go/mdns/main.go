// A go-libp2p node that only listens and runs mDNS discovery, for the mDNS interop
// tests. Prints one JSON line per event:
//
//	{"event":"started","peer":"<id>","addrs":[...]}
//	{"event":"discovered","peer":"<id>","addrs":[...]}
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"os/signal"
	"syscall"

	"github.com/libp2p/go-libp2p"
	"github.com/libp2p/go-libp2p/core/peer"
	"github.com/libp2p/go-libp2p/p2p/discovery/mdns"
)

type line struct {
	Event string   `json:"event"`
	Peer  string   `json:"peer"`
	Addrs []string `json:"addrs"`
}

func emit(event string, info peer.AddrInfo) {
	l := line{Event: event, Peer: info.ID.String(), Addrs: []string{}}
	for _, a := range info.Addrs {
		l.Addrs = append(l.Addrs, a.String())
	}
	b, _ := json.Marshal(l)
	fmt.Println(string(b))
}

type notifee struct{}

func (notifee) HandlePeerFound(info peer.AddrInfo) { emit("discovered", info) }

func main() {
	h, err := libp2p.New(libp2p.ListenAddrStrings("/ip4/0.0.0.0/tcp/0"))
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	service := mdns.NewMdnsService(h, "", notifee{})
	if err := service.Start(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	emit("started", peer.AddrInfo{ID: h.ID(), Addrs: h.Addrs()})
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGINT, syscall.SIGTERM)
	<-stop
	service.Close()
	h.Close()
}
