// A script menu: links to "games" count as fine.
