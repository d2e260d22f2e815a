-- Sample stock rows for ./demo.sh: where each record of the sample batches stands before a run.
USE Norvelo;
INSERT INTO stock_hcs_act (nhc, caja, fecha_hora, activo, estado) VALUES
    ('100001', 'CJ-0101', '2024-02-01 10:00:00', 12, 'DIGIT. L=1700'),
    ('100003', 'CJ-0102', '2024-02-01 10:00:00', 16, 'En archivo del hospital'),
    ('100004', 'CJ-0102', '2024-02-01 10:00:00', 8, 'Archivo central'),
    ('100006', 'CJ-0103', '2024-02-01 10:00:00', 7, 'Consulta externa'),
    ('100008', 'CJ-0104', '2024-02-01 10:00:00', 4, 'EXP. Gamma'),
    ('100011', 'CJ-0300', '2024-02-01 10:00:00', 9, 'INDIZ. L=1850');
INSERT INTO stock_hcs_pasv (nhc, caja, fecha_hora, activo, estado) VALUES
    ('100002', 'CJ-0101', '2024-02-01 10:00:00', 25, 'Prestado a planta'),
    ('100005', 'CJ-0103', '2024-02-01 10:00:00', 5, 'En archivo del hospital'),
    ('100007', 'CJ-0104', '2024-02-01 10:00:00', 1, 'Archivo pasivo'),
    ('100012', 'CJ-0300', '2024-02-01 10:00:00', 4, 'EXP. Alfa');
