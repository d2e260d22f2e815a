-- Sample production data for ./demo.sh, loaded into the production stand-in.
CREATE TABLE lotes (idlote int, DAT varchar(50));
CREATE TABLE Volumen (idvolumen int, nombre varchar(100));
CREATE TABLE lotesvolumen (idlote int, idvolumen int);
CREATE TABLE loteado (Numlote int, NHC varchar(50), NumCaja varchar(50), es_norvelo int, Incidencia int);

-- 1789: an ordinary batch whose records fall to every step of the status cascade.
INSERT INTO lotes VALUES (1789, 'Hospital Central');
INSERT INTO loteado VALUES
    (1789, '100001', 'CJ-0101', 1, NULL),
    (1789, '100002', 'CJ-0101', 1, 0),
    (1789, '100003', 'CJ-0102', 1, NULL),
    (1789, '100004', 'CJ-0102', 1, NULL),
    (1789, '100005', 'CJ-0103', 1, NULL),
    (1789, '100006', 'CJ-0103', 1, NULL),
    (1789, '100007', 'CJ-0104', 1, NULL),
    (1789, '100008', 'CJ-0104', 1, NULL),
    (1789, '100009', NULL, 1, NULL),
    (1789, '100010', 'CJ-0105', 0, NULL),
    (1789, '100010', 'CJ-0105', 0, NULL);

-- 1800: a daily batch, which the automatic run leaves alone.
INSERT INTO lotes VALUES (1800, 'NorveloDiario');
INSERT INTO loteado VALUES (1800, '100001', 'CJ-0200', 1, NULL);

-- 1850: a batch of two volumes, for the stage EXPOR.
INSERT INTO lotes VALUES (1850, 'Hospital Central');
INSERT INTO Volumen VALUES (1, 'Alfa'), (2, 'Beta');
INSERT INTO lotesvolumen VALUES (1850, 1), (1850, 2);
INSERT INTO loteado VALUES (1850, '100011', 'CJ-0300', 1, NULL), (1850, '100012', 'CJ-0300', 1, NULL);
