// The Go peer of kelto's benchmarks: fasthttp giving kelto's own answers, captured with curl -i.
// GET /health runs the same prepared query through database/sql and go-sql-driver/mysql before
// answering; OPTIONS on any path is answered at once, as kelto answers a preflight. Without
// -dsn it serves OPTIONS alone. Flags: go_peer -help.
package main

import (
	"bytes"
	"database/sql"
	"flag"
	"fmt"
	"log"
	"net/textproto"
	"os"
	"strconv"

	_ "github.com/go-sql-driver/mysql"
	"github.com/valyala/fasthttp"
)

// answer is a captured response without the fields the server writes itself.
type answer struct {
	status  int
	headers [][2]string
	body    []byte
}

func readAnswer(path string) (answer, error) {
	raw, err := os.ReadFile(path)
	if err != nil {
		return answer{}, err
	}
	head, body, found := bytes.Cut(raw, []byte("\r\n\r\n"))
	if !found {
		return answer{}, fmt.Errorf("%s: no end of the head", path)
	}
	lines := bytes.Split(head, []byte("\r\n"))
	fields := bytes.Fields(lines[0])
	if len(fields) < 2 {
		return answer{}, fmt.Errorf("%s: bad status line %q", path, lines[0])
	}
	status, err := strconv.Atoi(string(fields[1]))
	if err != nil {
		return answer{}, fmt.Errorf("%s: bad status %q", path, fields[1])
	}
	a := answer{status: status, body: body}
	for _, line := range lines[1:] {
		name, value, ok := bytes.Cut(line, []byte(":"))
		if !ok {
			return answer{}, fmt.Errorf("%s: bad header line %q", path, line)
		}
		key := textproto.CanonicalMIMEHeaderKey(string(bytes.TrimSpace(name)))
		switch key {
		case "Date", "Content-Length", "Connection", "Server":
			continue // written by fasthttp for each answer
		}
		a.headers = append(a.headers, [2]string{key, string(bytes.TrimSpace(value))})
	}
	return a, nil
}

func (a *answer) write(ctx *fasthttp.RequestCtx) {
	ctx.SetStatusCode(a.status)
	for _, h := range a.headers {
		ctx.Response.Header.Set(h[0], h[1])
	}
	ctx.SetBody(a.body)
}

type peer struct {
	options answer
	health  answer
	stmt    *sql.Stmt
	param   int64
	columns int
}

// Scans every column, as a handler reading the language row would.
func (p *peer) query() error {
	cells := make([][]byte, p.columns)
	dest := make([]any, p.columns)
	for i := range cells {
		dest[i] = &cells[i]
	}
	return p.stmt.QueryRow(p.param).Scan(dest...)
}

func (p *peer) handle(ctx *fasthttp.RequestCtx) {
	switch {
	case ctx.IsOptions():
		p.options.write(ctx)
	case p.stmt != nil && ctx.IsGet() && string(ctx.Path()) == "/health":
		if err := p.query(); err != nil {
			ctx.Error(err.Error(), fasthttp.StatusInternalServerError)
			return
		}
		p.health.write(ctx)
	default:
		ctx.Error("not found", fasthttp.StatusNotFound)
	}
}

// Prepares the query and learns its column count from one run.
func prepare(dsn, query string, param int64, conns int) (*sql.Stmt, int, error) {
	db, err := sql.Open("mysql", dsn)
	if err != nil {
		return nil, 0, err
	}
	db.SetMaxOpenConns(conns)
	db.SetMaxIdleConns(conns)
	stmt, err := db.Prepare(query)
	if err != nil {
		return nil, 0, err
	}
	rows, err := stmt.Query(param)
	if err != nil {
		return nil, 0, err
	}
	defer rows.Close()
	columns, err := rows.Columns()
	return stmt, len(columns), err
}

func main() {
	listen := flag.String("listen", "127.0.0.1:8080", "address to listen on")
	optionsFile := flag.String("options", "", "kelto's answer to OPTIONS, as curl -i wrote it")
	healthFile := flag.String("health", "", "kelto's answer to GET /health, as curl -i wrote it")
	dsn := flag.String("dsn", "", "database for GET /health (user:password@tcp(host:port)/db)")
	query := flag.String("query", "", "the query GET /health runs")
	param := flag.Int64("param", 1, "its one parameter")
	conns := flag.Int("conns", 128, "database connections to keep open")
	flag.Parse()

	var p peer
	var err error
	if p.options, err = readAnswer(*optionsFile); err != nil {
		log.Fatal(err)
	}
	if *dsn != "" {
		if p.health, err = readAnswer(*healthFile); err != nil {
			log.Fatal(err)
		}
		if p.stmt, p.columns, err = prepare(*dsn, *query, *param, *conns); err != nil {
			log.Fatal(err)
		}
		p.param = *param
	}
	server := &fasthttp.Server{Handler: p.handle, NoDefaultServerHeader: true}
	log.Fatal(server.ListenAndServe(*listen))
}
