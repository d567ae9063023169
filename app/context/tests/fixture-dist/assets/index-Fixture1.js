document.getElementById('app').textContent = 'fixture page';
