module kelto/bench/xml_go

go 1.19
