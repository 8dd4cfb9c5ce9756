// The peer of our markup tokenizer: encoding/xml in strict mode with the HTML entities, reading
// the same document token by token. Prints "go <MB/s>", the median of the repetitions.
// Usage: xml_go <file> <repetitions>
package main

import (
	"bytes"
	"encoding/xml"
	"fmt"
	"io"
	"os"
	"sort"
	"strconv"
	"time"
)

func tokenize(document []byte) int {
	decoder := xml.NewDecoder(bytes.NewReader(document))
	decoder.Strict = true
	decoder.AutoClose = nil
	decoder.Entity = xml.HTMLEntity
	seen := 0
	for {
		token, err := decoder.Token()
		if err == io.EOF {
			return seen
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, "xml_go:", err)
			os.Exit(1)
		}
		if text, ok := token.(xml.CharData); ok {
			seen += len(text)
		}
	}
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: xml_go <file> <repetitions>")
		os.Exit(2)
	}
	document, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "xml_go:", err)
		os.Exit(1)
	}
	repetitions, err := strconv.Atoi(os.Args[2])
	if err != nil || repetitions < 1 {
		fmt.Fprintln(os.Stderr, "xml_go: bad repetitions")
		os.Exit(2)
	}
	tokenize(document)
	tokenize(document)
	seconds := make([]float64, repetitions)
	for i := range seconds {
		start := time.Now()
		tokenize(document)
		seconds[i] = time.Since(start).Seconds()
	}
	sort.Float64s(seconds)
	fmt.Printf("go %.1f\n", float64(len(document))/seconds[len(seconds)/2]/1e6)
}
